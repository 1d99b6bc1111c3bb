// Requests to Gitea's REST API: one call in (method, path under /api/v1, JSON
// body), status and body out. The only unit that knows libcurl.
//
//   GiteaApi api({.BaseURL = "https://git.example.com", .Token = token});
//   auto res = api.call("POST", itemReactionsPath("acme/widgets", 12).value(), R"({"content":"eyes"})");
//   if (!res.ok()) ... res.error().message ...  // no HTTP answer: connection, time-out, TLS
//   else ... res->Status, res->Body ...         // any HTTP answer, 4xx and 5xx included
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

struct GiteaApiOptions {
  std::string
      BaseURL;  // "https://git.example.com", may have a path and a trailing "/"; the API is <BaseURL>/api/v1
  std::string Token;   // sent as "Authorization: token <Token>", only to BaseURL
  std::string CAFile;  // PEM file of the CAs to trust instead of the system's store; empty: the system's
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds AttemptTimeout{20000};  // the whole of one attempt, connection included
  std::chrono::milliseconds RetryDelay{2000};       // before the one retry
};

struct ApiResponse {
  long Status = 0;   // the HTTP status of the last attempt
  std::string Body;  // its body (at most 1 MiB)
  int Attempts = 1;  // 2 when the first attempt was retried
};

// Sets libcurl up for the process. Call it once on the main thread before any
// other thread starts (libcurl's global set-up is not thread-safe); later
// calls do nothing. libcurl is never torn down: it lives as long as the process.
Status initGiteaApi();

// The User-Agent of every call: "vorna-bot/<version>".
std::string giteaUserAgent();

class GiteaApi {
 public:
  explicit GiteaApi(GiteaApiOptions opts);

  // Sends one request to <BaseURL>/api/v1<path> (path begins with "/"), with
  // the token, `Accept` and `Content-Type: application/json` and the
  // User-Agent; jsonBody goes as the body unless the method is GET. Redirects
  // are not followed and TLS certificates are always verified.
  //
  // One retry after RetryDelay on a connection failure, a time-out or a 5xx
  // answer; none on a 4xx, a failed certificate check or other errors. Any
  // HTTP answer is a value (check Status); an error means there was none, and
  // its text starts with "connection failed: ", "timed out: ",
  // "certificate check failed: " or "cancelled" where it applies, and ends in
  // " (tried twice)" after a retry. A stop request on `stop` ends the call
  // within about a second as "cancelled" (an answer that already arrived is
  // returned, unless it would have been retried).
  //
  // Each call uses its own libcurl handle: safe from several threads at once.
  Result<ApiResponse> call(std::string_view method, std::string_view path, std::string_view jsonBody = {},
                           std::stop_token stop = {}) const;

  const GiteaApiOptions& options() const { return opts_; }

 private:
  GiteaApiOptions opts_;
  std::string apiBase_;  // BaseURL without trailing "/", then "/api/v1"
};

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~
std::string percentEncode(std::string_view segment);

// "/repos/{owner}/{repo}" from a delivery's repository.full_name, each segment
// percent-encoded; an error unless the name is two non-empty segments other
// than "." and "..".
Result<std::string> repoPath(std::string_view fullName);

// The REST paths vorna calls, each under kApiRoot; those of a repository fail
// as repoPath does.
inline constexpr const char* kApiRoot = "/api/v1";
inline constexpr const char* kUserPath = "/user";  // the token's own user
// Reactions on a comment on an issue or pull request, or on the item itself.
Result<std::string> commentReactionsPath(std::string_view fullName, std::int64_t commentId);
Result<std::string> itemReactionsPath(std::string_view fullName, std::int64_t number);
// The comments of an issue or pull request (a new one is posted there), and one comment (edited there).
Result<std::string> itemCommentsPath(std::string_view fullName, std::int64_t number);
Result<std::string> commentPath(std::string_view fullName, std::int64_t commentId);
// The commit statuses of a commit.
Result<std::string> commitStatusPath(std::string_view fullName, std::string_view sha);
// The labels of an issue or pull request (one is added there by name), and one of them by id (removed there).
Result<std::string> itemLabelsPath(std::string_view fullName, std::int64_t number);
Result<std::string> itemLabelPath(std::string_view fullName, std::int64_t number, std::int64_t labelId);

// The branch's page on Gitea: the repository's html_url, "/src/branch/" and
// the branch; empty without an html_url.
std::string branchPageURL(std::string_view htmlURL, std::string_view branch);
