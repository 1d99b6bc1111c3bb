/*
 * Sends JSON requests to a Gitea server over libcurl and builds the API paths they go to. The path
 * builders check and encode a repository name and return a path beginning with "/", which
 * GiteaApi::call appends to the API base. For each try, call runs attempt on a fresh curl handle,
 * then decides from the curl code and HTTP status whether to wait and try once more. A stop token
 * can end both a running transfer and the wait between tries. initGiteaApi sets up libcurl for the
 * whole process and reports whether that worked.
 */
#include "gitea/gitea_api.h"

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/text.h"

#ifndef VORNA_VERSION
#error "VORNA_VERSION must be defined by the build"
#endif

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The outcome of one try. An HTTP error status still counts as CURLE_OK; status stays 0 when the
// transfer itself failed.
struct Attempt {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string detail;  // libcurl's own message for a failure
  bool tooLarge = false;
};

// What the curl callbacks see through their user pointer. body and tooLarge point into the Attempt
// being filled, which must outlive the transfer.
struct Transfer {
  std::string* body;
  bool* tooLarge;
  std::stop_token stop;
};

// Called by libcurl for each piece of the answer, so the limit is checked against the running
// total before appending: exactly 1048576 bytes pass, one more ends the transfer.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body->size() + len > kMaxBody) {
    *t->tooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  t->body->append(data, len);
  return len;
}

// A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which describe
// turns into "cancelled".
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Failures that may pass by themselves. A failed certificate check, an oversized answer or a
// cancelled transfer is final.
bool retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:  // the connection broke during the handshake
      return true;
    default:
      return false;
  }
}

std::string describe(const Attempt& a) {
  // detail can be empty, as when no handle could be created; the general text for the code stands
  // in.
  std::string detail = lowerFirst(a.detail.empty() ? curl_easy_strerror(a.code) : a.detail);
  switch (a.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "connection failed: " + detail;
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out: " + detail;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "certificate check failed: " + detail;
    case CURLE_ABORTED_BY_CALLBACK:
      return "cancelled";
    case CURLE_WRITE_ERROR:
      if (a.tooLarge) return "the answer is larger than 1 MiB";
      return detail;
    default:
      return detail;
  }
}

}  // namespace

Status initGiteaApi() {
  static std::once_flag once;
  // Keeps the first result, so every later call reports the same failure instead of trying again.
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return makeError(std::string("libcurl: ") + curl_easy_strerror(code));
  return okStatus();
}

std::string giteaUserAgent() {
  return std::string("vorna-bot/") + VORNA_VERSION;
}

GiteaApi::GiteaApi(GiteaApiOptions opts) : opts_(std::move(opts)) {
  apiBase_ = opts_.BaseURL;
  while (!apiBase_.empty() && apiBase_.back() == '/') apiBase_.pop_back();
  apiBase_ += kApiRoot;
}

namespace {

Attempt attempt(const GiteaApiOptions& o, const std::string& url, std::string_view method,
                std::string_view body, const std::stop_token& stop) {
  Attempt a;
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) {
    a.code = CURLE_FAILED_INIT;
    return a;
  }
  CURL* c = h.get();
  // libcurl keeps only the pointer, so the buffer has to live until the transfer is over.
  char errbuf[CURL_ERROR_SIZE] = "";
  Transfer t{&a.body, &a.tooLarge, stop};

  curl_slist* raw = nullptr;
  const std::string auth = "Authorization: token " + o.Token;
  for (const char* line : {auth.c_str(), "Accept: application/json", "Content-Type: application/json",
                           "Expect:"}) {  // no 100-continue round trip for larger bodies
    curl_slist* next = curl_slist_append(raw, line);
    if (!next) {
      // A failed append leaves the old list untouched and still owned here, so it must be freed by
      // hand; the unique_ptr takes over only once the list is complete.
      curl_slist_free_all(raw);
      a.code = CURLE_OUT_OF_MEMORY;
      return a;
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string methodText(method);
  const std::string userAgent = giteaUserAgent();

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: its 3xx status comes back to the caller like any other answer.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // other threads own the signals
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
  // Limits one try, not the call: with a retry, a call can last two of these plus RetryDelay.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.AttemptTimeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.CAFile.empty()) {
    // The file replaces the trusted set: no system bundle, no system directory.
    curl_easy_setopt(c, CURLOPT_CAINFO, o.CAFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  if (methodText == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS below already makes the request a POST; other methods, such as DELETE, replace
    // just the method word and still send the body.
    if (methodText != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    // The explicit size keeps libcurl from looking for a terminator. The body is not copied, so
    // the caller's text must stay alive during the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress reports are off by default, and without them onProgress would never run and a stop
  // could not end a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  a.code = curl_easy_perform(c);
  if (a.code == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    a.detail = errbuf;
  }
  return a;
}

}  // namespace

// Makes at most two tries. A 503 followed by a 200 returns status 200 with a count of 2; a second
// 503 is returned as a response, not as an error, so callers must check the status.
Result<ApiResponse> GiteaApi::call(std::string_view method, std::string_view path, std::string_view jsonBody,
                                   std::stop_token stop) const {
  if (path.empty() || path[0] != '/')
    return makeError("API path must begin with \"/\": " + std::string(path));
  const std::string url = apiBase_ + std::string(path);
  for (int n = 1;; n++) {
    Attempt a = attempt(opts_, url, method, jsonBody, stop);
    const bool again = a.code == CURLE_OK ? a.status >= 500 && a.status <= 599 : retryable(a.code);
    if (n == 1 && again) {
      // A retry that a stop prevents ends the call as cancelled, whatever the first attempt got.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is never true, so only the end of the delay or a stop request ends the wait;
      // a spurious wakeup does not shorten it.
      cv.wait_for(lock, stop, opts_.RetryDelay, [] { return false; });
      if (stop.stop_requested()) return makeError("cancelled");
      continue;
    }
    if (a.code != CURLE_OK) {
      std::string text = describe(a);
      if (n > 1 && a.code != CURLE_ABORTED_BY_CALLBACK) text += " (tried twice)";
      return makeError(std::move(text));
    }
    return ApiResponse{a.status, std::move(a.body), n};
  }
}

std::string percentEncode(std::string_view segment) {
  return percentEscape(segment, "-._~");
}

// Splits at the first "/", so "a/b/c" gives the name "b/c" and is refused for its second slash.
// "." and ".." are refused because as path segments they would lead to a different API path.
// Encoding the two parts separately keeps the "/" between them.
Result<std::string> repoPath(std::string_view fullName) {
  const size_t slash = fullName.find('/');
  auto bad = [&]() -> Result<std::string> {
    return makeError("repository name " + quote(fullName) + " is not of the form owner/name");
  };
  if (slash == std::string_view::npos) return bad();
  std::string_view owner = fullName.substr(0, slash);
  std::string_view name = fullName.substr(slash + 1);
  for (std::string_view s : {owner, name})
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string_view::npos) return bad();
  return "/repos/" + percentEncode(owner) + "/" + percentEncode(name);
}

namespace {

// The repository's path and what follows it under the repository.
Result<std::string> underRepo(std::string_view fullName, const std::string& rest) {
  Result<std::string> repo = repoPath(fullName);
  if (!repo.ok()) return repo;
  return repo.value() + rest;
}

}  // namespace

// Addressed by the comment's own id; the issue number is not part of the path.
Result<std::string> commentReactionsPath(std::string_view fullName, std::int64_t commentId) {
  return underRepo(fullName, "/issues/comments/" + std::to_string(commentId) + "/reactions");
}

// Gitea numbers pull requests together with issues, so the "/issues/" paths serve both.
Result<std::string> itemReactionsPath(std::string_view fullName, std::int64_t number) {
  return underRepo(fullName, "/issues/" + std::to_string(number) + "/reactions");
}

Result<std::string> itemCommentsPath(std::string_view fullName, std::int64_t number) {
  return underRepo(fullName, "/issues/" + std::to_string(number) + "/comments");
}

Result<std::string> commitStatusPath(std::string_view fullName, std::string_view sha) {
  return underRepo(fullName, "/statuses/" + std::string(sha));
}

Result<std::string> itemLabelsPath(std::string_view fullName, std::int64_t number) {
  return underRepo(fullName, "/issues/" + std::to_string(number) + "/labels");
}

// Takes the label's numeric id, not its name.
Result<std::string> itemLabelPath(std::string_view fullName, std::int64_t number, std::int64_t labelId) {
  return underRepo(fullName, "/issues/" + std::to_string(number) + "/labels/" + std::to_string(labelId));
}

Result<std::string> commentPath(std::string_view fullName, std::int64_t commentId) {
  return underRepo(fullName, "/issues/comments/" + std::to_string(commentId));
}

// An empty page URL gives an empty result instead of a link without a host. Trailing slashes are
// dropped so that a single one joins the parts.
std::string branchPageURL(std::string_view htmlURL, std::string_view branch) {
  if (htmlURL.empty()) return "";
  std::string url(htmlURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/src/branch/" + std::string(branch);
}
