// A stand-in for Gitea's REST API: a real HTTP server on 127.0.0.1 (or HTTPS,
// with a CA made at start-up), that records every request and answers as Gitea
// does, or as a test scripts it.
//
//   testing_support::FakeGitea gitea(testing_support::FakeGitea::Tls::On);
//   ASSERT_TRUE(gitea.ok()) << gitea.error();
//   ... point the client at gitea.url(), trusting gitea.caFile() ...
//   gitea.script({{500}, {201}});             // the next two answers, then Gitea's own
//   ASSERT_TRUE(gitea.waitForRequests(2));
//   auto reqs = gitea.requests();             // method, target, headers, body
//
// Without a script the answers are Gitea's: GET /api/v1/user is 200 with the
// login "vorna" (see setLogin), a POST to .../reactions is 201, a POST to
// .../comments is 201 with the comment (ids from 1000 on), a PATCH of
// .../issues/comments/ID is 200 with the edited comment while it exists (404
// once deleteComment took it), anything else 404 with Gitea's message.
// A hanging answer reads the request and says nothing until release() (then it
// answers with its status) or until the server stops. close() stops listening,
// so later connections are refused. Everything stops on destruction.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct RecordedRequest {
  std::string Method;
  std::string Target;                                        // path and query, as sent
  std::vector<std::pair<std::string, std::string>> Headers;  // names lower-cased, in order
  std::string Body;

  // The first field of that (lower-case) name.
  std::optional<std::string> header(const std::string& lowerName) const;
  // The body as JSON; null when it is not JSON.
  boost::json::value json() const;
};

struct FakeAnswer {
  int Status = 201;
  std::string Body = "{}";
  bool Hang = false;  // answer only after release()

  static FakeAnswer hang(int status = 201) { return FakeAnswer{status, "{}", true}; }
};

class FakeGitea {
 public:
  enum class Tls { Off, On };

  explicit FakeGitea(Tls tls = Tls::Off);
  ~FakeGitea();
  FakeGitea(const FakeGitea&) = delete;
  FakeGitea& operator=(const FakeGitea&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (the certificate is for
  // 127.0.0.1 and localhost).
  std::string url() const;
  // The PEM file of the CA that signed the server's certificate (TLS only).
  const std::string& caFile() const { return caFile_; }

  // The answers to the next requests, in order; after them Gitea's own.
  void script(std::vector<FakeAnswer> answers);
  // Answers every request the script does not (replaces Gitea's own).
  void setHandler(std::function<FakeAnswer(const RecordedRequest&)> handler);
  // Answers before Gitea's own (after the script and instead of the handler)
  // whenever it returns one.
  void setOverride(std::function<std::optional<FakeAnswer>(const RecordedRequest&)> override);
  // A comment made through the fake, as someone deleting it in Gitea would:
  // edits of it are answered 404 from now on.
  void deleteComment(std::int64_t id);
  // The text of a comment made through the fake, as its last edit left it.
  std::optional<std::string> comment(std::int64_t id) const;
  // The login GET /api/v1/user answers with, by default.
  void setLogin(const std::string& login);
  // Lets every request that hangs now be answered.
  void release();
  // Stops listening and closes every connection; later connections are refused.
  void close();

  std::vector<RecordedRequest> requests() const;
  // TCP connections accepted so far (a failed TLS handshake counts, with no request).
  std::size_t connections() const;
  // Waits until at least n requests arrived; false after the timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Tls_;
  void acceptLoop();
  void holdPort();
  void serve(int fd);
  FakeAnswer answerFor(const RecordedRequest& req, std::uint64_t& hangTicket);
  bool waitRelease(std::uint64_t ticket);
  FakeAnswer giteaAnswer(const RecordedRequest& req);

  std::string error_;
  std::string dir_;  // holds the CA file; removed on destruction
  std::string caFile_;
  std::unique_ptr<Tls_> tls_;
  int listenFd_ = -1;
  // After close(): bound to the port but not listening, so that connections
  // keep being refused and no other test's listener can take the port.
  int holdFd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<FakeAnswer> script_;
  std::function<FakeAnswer(const RecordedRequest&)> handler_;
  std::function<std::optional<FakeAnswer>(const RecordedRequest&)> override_;
  std::map<std::int64_t, std::string> comments_;  // made and not deleted: id and text
  std::string login_ = "vorna";
  std::uint64_t released_ = 0;  // hangs with a ticket below this may answer
  std::uint64_t nextTicket_ = 0;
  std::int64_t nextCommentId_ = 1000;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::set<int> openFds_;
  std::vector<std::thread> connThreads_;
  std::thread acceptThread_;
};

}  // namespace testing_support
