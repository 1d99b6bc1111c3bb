/*
 * Runs an HTTP or HTTPS server on a loopback port that records the requests it gets and answers
 * them as a test dictates or as a small Gitea would. The accept thread gives each connection a
 * thread of its own, where serve() sets up the stream, exchange() loops over requests, and
 * answerFor() records each one and picks its answer. Recorded requests, queued answers, comments
 * and open descriptors are shared under mu_, and changed_ wakes waiters on a new request, a
 * release or a stop. Closing shuts the sockets down first, then joins the accept thread, then the
 * connection threads.
 */
#include "fake_gitea.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Port 0 lets the kernel choose a free port when the result is passed to bind.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// ---- a test CA and a server certificate for 127.0.0.1 and localhost ----

struct Pem {
  std::string cert;
  std::string key;
};

// BIO_get_mem_data points into the BIO's own memory, so the string is copied before the BIO is
// freed.
std::string toPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// No cipher is passed, so the key comes out as unencrypted PEM that can be loaded without a
// passphrase.
std::string toPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Builds one extension from OpenSSL's text form and appends it to subject. X509_add_ext stores a
// copy, so ext is freed here whether or not adding it worked.
bool addExt(X509* issuer, X509* subject, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(subject, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, named cn, signed by issuer (itself when null).
X509* makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509* x = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 7 * 24 * 3600 = 604800
  // seconds, or seven days, from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject name has to be filled in by now, because a self-signed certificate takes it as its
  // issuer name too.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  // Order matters: "hash" is computed from the public key set above, and the authority identifier
  // is taken from the signer's subject identifier. When x signs itself, that one must already be
  // on it.
  bool ok = addExt(signer, x, NID_subject_key_identifier, "hash") &&
            addExt(signer, x, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    ok = ok && addExt(signer, x, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(signer, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(signer, x, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(signer, x, NID_key_usage, "critical,digitalSignature") &&
         addExt(signer, x, NID_ext_key_usage, "serverAuth") &&
         addExt(signer, x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers the fields and extensions set before it.
  // Without an issuer key the certificate is signed with its own.
  if (!ok || X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// The CA's certificate and the server's certificate and key, as PEM.
bool makeCertificates(std::string& caPem, Pem& server) {
  // Each step runs only if the one it depends on gave a result, and the free functions accept
  // null, so success and failure share one cleanup path. The outputs are written only on success.
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = caKey ? makeCert(caKey, "vorna-bot test CA", 1, nullptr, nullptr, true) : nullptr;
  X509* cert = ca && key ? makeCert(key, "127.0.0.1", 2, ca, caKey, false) : nullptr;
  bool ok = cert != nullptr;
  if (ok) {
    caPem = toPem(ca);
    server.cert = toPem(cert);
    server.key = toPem(key);
  }
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return ok;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size check comes first: with a suffix longer than s the subtraction would wrap around and
  // compare would throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads requests and writes answers until the connection ends. onRequest
// gives the answer, or nullopt to close without one.
template <class Stream>
void exchange(Stream& stream, const std::function<std::optional<FakeAnswer>(RecordedRequest)>& onRequest) {
  // Kept outside the loop because a read may take in bytes of the next request, which the next
  // round must still find.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 64 << 20 is 67108864 bytes, 64 MiB, well above Beast's default limit for request bodies.
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    RecordedRequest rec;
    rec.Method = std::string(req.method_string());
    rec.Target = std::string(req.target());
    // Names are stored in lower case because header() compares them exactly.
    for (const auto& f : req)
      rec.Headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
    rec.Body = req.body();
    const bool keepAlive = req.keep_alive();
    const unsigned version = req.version();
    auto answer = onRequest(std::move(rec));
    if (!answer) return;
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(answer->Status));
    res.set(http::field::content_type, "application/json;charset=utf-8");
    res.body() = answer->Body;
    res.keep_alive(keepAlive);
    // Sets Content-Length from the body, so the client can tell where the answer ends on a
    // connection that stays open.
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !keepAlive) return;
  }
}

}  // namespace

// Connections share this one context. A null tls_ means plain HTTP, which url() and serve() both
// go by.
struct FakeGitea::Tls_ {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

// Expects the name in lower case. For a repeated header the first value is returned.
std::optional<std::string> RecordedRequest::header(const std::string& lowerName) const {
  for (const auto& [k, v] : Headers)
    if (k == lowerName) return v;
  return std::nullopt;
}

// A body that doesn't parse gives a JSON null, so callers can test is_object() without handling an
// error.
boost::json::value RecordedRequest::json() const {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(Body, ec);
  if (ec) return nullptr;
  return v;
}

// Failures don't throw: the reason goes into error_ and the constructor returns before the accept
// thread is started.
FakeGitea::FakeGitea(Tls tls) {
  if (tls == Tls::On) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorna-fake-gitea-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    // Set as soon as the directory exists, so the destructor removes it even if a later step
    // fails.
    dir_ = buf.data();
    std::string caPem;
    Pem server;
    if (!makeCertificates(caPem, server)) {
      error_ = "making the test certificates failed";
      return;
    }
    caFile_ = dir_ + "/ca.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server can be used.
    std::ofstream(caFile_) << caPem;
    tls_ = std::make_unique<Tls_>();
    boost::system::error_code ec;
    tls_->ctx.use_certificate_chain(asio::buffer(server.cert), ec);
    if (!ec) tls_->ctx.use_private_key(asio::buffer(server.key), asio::ssl::context::pem, ec);
    if (ec) {
      error_ = "TLS context: " + ec.message();
      return;
    }
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // Shared with the holder that takes the port over when this closes.
  const int on = 1;
  // SO_REUSEPORT must be set before bind, on this socket and on the holder, for both to share the
  // port. getsockname then reads back the port the kernel chose.
  if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = std::string("listen on 127.0.0.1: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the port is known. The socket is already listening, so clients that connect
  // before the loop runs wait in the backlog.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Calling close() again after a test already did is harmless: the threads are joined and listenFd_
// is -1. The port holder is kept until here, so the port stays taken for as long as the object
// lives.
FakeGitea::~FakeGitea() {
  close();
  if (holdFd_ >= 0) ::close(holdFd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string FakeGitea::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Appends to the queue, so several calls add up. Each answer serves one request, in order,
// whatever that request asks for.
void FakeGitea::script(std::vector<FakeAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& a : answers) script_.push_back(std::move(a));
}

void FakeGitea::setHandler(std::function<FakeAnswer(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeGitea::setLogin(const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  login_ = login;
}

// Lets go the answers held so far, not later ones. With tickets 0 and 1 handed out, nextTicket_ is
// 2, so released_ becomes 2 and both pass; the next held answer gets ticket 2 and needs another
// release.
void FakeGitea::release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = nextTicket_;
  changed_.notify_all();
}

void FakeGitea::close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    // Shutting down wakes the threads blocked on these descriptors; each
    // thread closes its own.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Once the accept thread has ended nothing more is added to connThreads_, so the swap below
  // takes the complete list.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(connThreads_);
  }
  // Joined without holding mu_, because a connection thread needs it to record a request and to
  // take its descriptor out of openFds_.
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) {
    holdPort();
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

// Binds a second socket to the listener's port before the listener goes: a
// freed port may be handed to another test's server at once, and the calls
// that should be refused would reach it instead.
void FakeGitea::holdPort() {
  const int on = 1;
  sockaddr_in addr = loopback(port_);
  holdFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (holdFd_ >= 0 && (::setsockopt(holdFd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
                       ::bind(holdFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
    ::close(holdFd_);
    holdFd_ = -1;
  }
}

std::vector<RecordedRequest> FakeGitea::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Counts accepted connections, including closed ones; several requests on one kept-alive
// connection count once.
std::size_t FakeGitea::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

// True means n requests were recorded and their answers chosen, not that the answers were sent.
// False means the timeout passed first.
bool FakeGitea::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeGitea::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the lock that close() takes to set stopping_: a connection is either
    // registered before that and shut down there, or closed here.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connections_++;
    // Registered before its thread starts, so the thread's erase can't come before the insert.
    openFds_.insert(fd);
    connThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeGitea::serve(int fd) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.assign(asio::ip::tcp::v4(), fd, ec);
  // TLS writes an answer as several records: without this, the second waits
  // for the client's delayed acknowledgement (40 ms).
  if (!ec) sock.set_option(asio::ip::tcp::no_delay(true), ec);
  auto onRequest = [this](RecordedRequest rec) -> std::optional<FakeAnswer> {
    std::uint64_t ticket = 0;
    FakeAnswer a = answerFor(rec, ticket);
    // The wait happens here, after answerFor() has let go of mu_, so other connections are still
    // served meanwhile. Being stopped gives nullopt, which ends the connection without an answer.
    if (a.Hang && !waitRelease(ticket)) return std::nullopt;
    return a;
  };
  if (!ec) {
    if (tls_) {
      // The stream only refers to sock, which keeps the descriptor and closes it below.
      asio::ssl::stream<asio::ip::tcp::socket&> stream(sock, tls_->ctx);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) exchange(stream, onRequest);
    } else {
      exchange(sock, onRequest);
    }
  }
  {
    // Out of the set before the descriptor is closed, so close() never shuts
    // down a number that was reused meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.erase(fd);
  }
  // If assign failed, sock never took the descriptor over and it has to be closed directly.
  if (sock.is_open()) {
    sock.close(ec);
  } else {
    ::close(fd);
  }
}

// Answers are tried in order: script, override, handler, then the built-in ones. An override that
// returns nullopt passes the request on. Both callbacks run with mu_ held, so they must not call
// members that lock it.
FakeAnswer FakeGitea::answerFor(const RecordedRequest& req, std::uint64_t& hangTicket) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(req);
  changed_.notify_all();
  FakeAnswer a;
  if (!script_.empty()) {
    a = std::move(script_.front());
    script_.pop_front();
  } else if (auto o = override_ ? override_(req) : std::nullopt) {
    a = std::move(*o);
  } else if (handler_) {
    a = handler_(req);
  } else {
    a = giteaAnswer(req);
  }
  // The ticket is taken under the same lock that recorded the request, so a release() arriving
  // before waitRelease() starts still counts for it.
  if (a.Hang) hangTicket = nextTicket_++;
  return a;
}

// Stopping wins over a release: if both have happened, the result is false.
bool FakeGitea::waitRelease(std::uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return stopping_ || released_ > ticket; });
  return !stopping_;
}

void FakeGitea::setOverride(std::function<std::optional<FakeAnswer>(const RecordedRequest&)> override) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(override);
}

// Later edits of this comment get a 404, and comment() gives nullopt.
void FakeGitea::deleteComment(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  comments_.erase(id);
}

std::optional<std::string> FakeGitea::comment(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = comments_.find(id);
  if (it == comments_.end()) return std::nullopt;
  return it->second;
}

// Gitea's answers; called with mu_ held.
FakeAnswer FakeGitea::giteaAnswer(const RecordedRequest& req) {
  namespace json = boost::json;
  // Drops the query. Without a '?', find gives npos and substr keeps the whole target.
  const std::string path = req.Target.substr(0, req.Target.find('?'));
  if (req.Method == "GET" && path == "/api/v1/user")
    return {200, json::serialize(json::object{{"id", 7}, {"login", login_}, {"username", login_}})};
  if (req.Method == "POST" && path.rfind("/api/v1/repos/", 0) == 0) {
    if (endsWith(path, "/reactions"))
      return {201,
              json::serialize(json::object{{"content", "eyes"}, {"user", json::object{{"login", login_}}}})};
    if (endsWith(path, "/comments")) {
      const std::int64_t id = nextCommentId_++;
      json::object c{{"id", id}, {"user", json::object{{"login", login_}}}};
      json::value body = req.json();
      if (body.is_object() && body.as_object().contains("body")) c["body"] = body.as_object()["body"];
      // The answer repeats the body as sent, but only a string is stored; a missing body or one of
      // another type is stored as empty text.
      comments_[id] = c.contains("body") && c["body"].is_string() ? std::string(c["body"].as_string()) : "";
      return {201, json::serialize(c)};
    }
  }
  const std::string editPrefix = "/issues/comments/";
  if (req.Method == "PATCH" && path.rfind("/api/v1/repos/", 0) == 0 &&
      path.find(editPrefix) != std::string::npos) {
    const std::string tail = path.substr(path.find(editPrefix) + editPrefix.size());
    char* end = nullptr;
    const long long id = std::strtoll(tail.c_str(), &end, 10);
    json::value body = req.json();
    // The whole tail must be a number: "/issues/comments/12" looks up 12, while "12x" stops at the
    // x and counts as not found. An unknown comment or a body without text falls through to the
    // 404 below.
    auto it = !tail.empty() && end && *end == '\0' ? comments_.find(id) : comments_.end();
    if (it != comments_.end() && body.is_object() && body.as_object().contains("body") &&
        body.as_object()["body"].is_string()) {
      it->second = std::string(body.as_object()["body"].as_string());
      return {200, json::serialize(json::object{
                       {"id", id}, {"body", it->second}, {"user", json::object{{"login", login_}}}})};
    }
  }
  return {
      404,
      R"({"errors":null,"message":"The target couldn't be found.","url":"http://127.0.0.1/api/swagger"})"};
}

}  // namespace testing_support
