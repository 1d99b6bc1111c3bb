#include "feedback.h"

#include <boost/json.hpp>
#include <optional>

#include "log.h"
#include "text.h"

namespace {

constexpr std::size_t kMessageLimit = 200;  // of Gitea's error message, in a log line

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string item(const std::string& repo, std::int64_t number) {
  return repo + "#" + std::to_string(number);
}

// The item as log lines show it: the repository's name comes from a delivery.
std::string shownItem(const std::string& repo, std::int64_t number) {
  return escapeControls(repo) + "#" + std::to_string(number);
}

// The string member `key` of a JSON object body, if there is one.
std::optional<std::string> jsonString(const std::string& body, const char* key) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* m = v.as_object().if_contains(key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// " \"Gitea's message\"" for an error answer that has one (cut short), else "".
std::string messageOf(const std::string& body) {
  auto m = jsonString(body, "message");
  if (!m || m->empty()) return "";
  std::string text = *m;
  if (text.size() > kMessageLimit) {
    size_t end = kMessageLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end--;
    text = text.substr(0, end) + "...";
  }
  return " " + quote(text);
}

std::string triedTwice(const ApiResponse& r) {
  return r.Attempts > 1 ? " (tried twice)" : "";
}

bool isVornaLogin(const std::string& login) {
  return lowerASCII(login) == "vorna";
}

std::string commentBody(const std::string& text) {
  return boost::json::serialize(boost::json::object{{"body", text}});
}

}  // namespace

Feedback::Feedback(GiteaApi api, FeedbackOptions opts)
    : api_(std::move(api)), opts_(std::move(opts)), thread_([this](std::stop_token stop) { run(stop); }) {}

Feedback::~Feedback() {
  thread_.request_stop();
  thread_.join();
  for (const Call& c : queue_) count(c, "dropped");
  if (!queue_.empty())
    logLine("warning: [feedback] stopping: " + std::to_string(queue_.size()) + " waiting call" +
            (queue_.size() == 1 ? "" : "s") + " not made");
}

std::chrono::steady_clock::time_point Feedback::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::steady_clock::now();
}

void Feedback::count(const Call& c, std::string_view outcome) const {
  if (!opts_.Counted) return;
  const char* kind = "";
  switch (c.kind) {
    case Kind::ReactComment:
    case Kind::ReactItem:
      kind = "reaction";
      break;
    case Kind::Failure:
      kind = "failure_comment";
      break;
    case Kind::Busy:
      kind = "busy_comment";
      break;
    case Kind::Interrupted:
      kind = "interrupted_comment";
      break;
    case Kind::TokenCheck:
      kind = "token_check";
      break;
    case Kind::Budget:
      kind = "budget_comment";
      break;
  }
  opts_.Counted(kind, outcome);
}

std::string Feedback::describe(const Call& c) {
  switch (c.kind) {
    case Kind::ReactComment:
      return "reaction eyes on " + shownItem(c.repo, c.number) + " comment " + std::to_string(c.commentId);
    case Kind::ReactItem:
      return "reaction eyes on " + shownItem(c.repo, c.number);
    case Kind::Failure:
      return "failure comment on " + shownItem(c.repo, c.number);
    case Kind::Busy:
      return "busy comment on " + shownItem(c.repo, c.number);
    case Kind::Interrupted:
      return "interrupted comment on " + shownItem(c.repo, c.number);
    case Kind::TokenCheck:
      return "token check GET /api/v1/user";
    case Kind::Budget:
      return "budget comment on " + shownItem(c.repo, c.number);
  }
  return "";
}

bool Feedback::push(Call call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() < opts_.Capacity) {
      queue_.push_back(std::move(call));
      changed_.notify_all();
      return true;
    }
  }
  logLine("warning: [feedback] queue full (" + std::to_string(opts_.Capacity) + " calls waiting), dropping " +
          describe(call));
  count(call, "dropped");
  return false;
}

void Feedback::reactToComment(const std::string& repo, std::int64_t number, std::int64_t commentId) {
  push(Call{Kind::ReactComment, repo, number, commentId, 0, {}});
}

void Feedback::reactToItem(const std::string& repo, std::int64_t number) {
  push(Call{Kind::ReactItem, repo, number, 0, 0, {}});
}

void Feedback::reportFailure(const std::string& repo, std::int64_t number, FailureReport report) {
  report.Secrets.push_back(api_.options().Token);
  report.Secrets.insert(report.Secrets.end(), opts_.Secrets.begin(), opts_.Secrets.end());
  push(Call{Kind::Failure, repo, number, 0, 0, std::move(report)});
}

void Feedback::reportBusy(const std::string& repo, std::int64_t number, std::size_t waiting) {
  Call call{Kind::Busy, repo, number, 0, waiting, {}};
  const std::string key = lowerASCII(item(repo, number));
  const auto t = now();
  {
    std::lock_guard<std::mutex> lock(busyMu_);
    // Forget what no longer counts, so the memory stays as small as one hour's busy items.
    std::erase_if(lastBusy_, [&](const auto& e) { return t - e.second >= kBusyInterval; });
    if (lastBusy_.count(key)) {
      logLine("[feedback] " + describe(call) + ": skipped, one was posted less than an hour ago");
      count(call, "skipped");
      return;
    }
    lastBusy_[key] = t;
  }
  if (!push(std::move(call))) {
    // Dropped: nothing was posted, so the next one may be.
    std::lock_guard<std::mutex> lock(busyMu_);
    lastBusy_.erase(key);
  }
}

void Feedback::reportBudgetSpent(const std::string& repo, std::int64_t number, const std::string& budgetText,
                                 const std::string& day) {
  Call call{Kind::Budget, repo, number, 0, 0, {}, budgetText};
  const std::string key = lowerASCII(item(repo, number));
  {
    std::lock_guard<std::mutex> lock(busyMu_);
    // Only today's count: the memory stays as small as one day's refused items.
    std::erase_if(lastBudget_, [&](const auto& e) { return e.second != day; });
    if (lastBudget_.count(key)) {
      logLine("[feedback] " + describe(call) + ": skipped, one was posted today");
      count(call, "skipped");
      return;
    }
    lastBudget_[key] = day;
  }
  if (!push(std::move(call))) {
    std::lock_guard<std::mutex> lock(busyMu_);
    lastBudget_.erase(key);
  }
}

void Feedback::reportInterrupted(const std::string& repo, std::int64_t number) {
  push(Call{Kind::Interrupted, repo, number, 0, 0, {}});
}

void Feedback::checkToken() {
  push(Call{Kind::TokenCheck, "", 0, 0, 0, {}});
}

void Feedback::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return queue_.empty() && !making_; });
}

bool Feedback::drain(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !making_; });
}

void Feedback::run(std::stop_token stop) {
  for (;;) {
    Call call;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!changed_.wait(lock, stop, [this] { return !queue_.empty(); }) || stop.stop_requested()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
      making_ = true;
    }
    // Counted before drain() can return.
    count(call, make(call, stop));
    {
      std::lock_guard<std::mutex> lock(mu_);
      making_ = false;
      changed_.notify_all();
    }
  }
}

const char* Feedback::make(const Call& c, std::stop_token stop) {
  const std::string what = describe(c);
  std::string path;
  std::string body;
  if (c.kind == Kind::TokenCheck) {
    path = "/user";
  } else {
    auto repo = repoPath(c.repo);
    if (!repo.ok()) {
      logLine("warning: [feedback] " + what + ": " + repo.error().message);
      return "failed";
    }
    path = repo.value();
    switch (c.kind) {
      case Kind::ReactComment:
        path += "/issues/comments/" + std::to_string(c.commentId) + "/reactions";
        body = boost::json::serialize(boost::json::object{{"content", "eyes"}});
        break;
      case Kind::ReactItem:
        path += "/issues/" + std::to_string(c.number) + "/reactions";
        body = boost::json::serialize(boost::json::object{{"content", "eyes"}});
        break;
      case Kind::Failure:
        path += "/issues/" + std::to_string(c.number) + "/comments";
        body = commentBody(failureCommentText(c.report));
        break;
      case Kind::Busy:
        path += "/issues/" + std::to_string(c.number) + "/comments";
        body = commentBody(busyCommentText(c.waiting));
        break;
      case Kind::Interrupted:
        path += "/issues/" + std::to_string(c.number) + "/comments";
        body = commentBody(interruptedCommentText());
        break;
      case Kind::Budget:
        path += "/issues/" + std::to_string(c.number) + "/comments";
        body = commentBody(budgetCommentText(c.budget));
        break;
      case Kind::TokenCheck:
        break;
    }
  }

  auto res = api_.call(c.kind == Kind::TokenCheck ? "GET" : "POST", path, body, stop);
  if (!res.ok()) {
    logLine("warning: [feedback] " + what + ": " + res.error().message);
    return "failed";
  }
  const ApiResponse& r = res.value();
  const std::string status = std::to_string(r.Status);
  if (r.Status < 200 || r.Status > 299) {
    std::string line = "warning: [feedback] " + what + ": " + status + messageOf(r.Body) + triedTwice(r);
    if (c.kind == Kind::TokenCheck && (r.Status == 401 || r.Status == 403))
      line += ": the token does not work";
    logLine(line);
    return "refused";
  }
  if (c.kind != Kind::TokenCheck) {
    logLine("[feedback] " + what + ": " + status + triedTwice(r));
    return "ok";
  }
  auto login = jsonString(r.Body, "login");
  if (!login || login->empty()) {
    logLine("warning: [feedback] " + what + ": " + status + triedTwice(r) +
            ", but the answer names no login");
  } else if (isVornaLogin(*login)) {
    logLine("[feedback] " + what + ": " + status + triedTwice(r) + ", the token belongs to " + *login);
  } else {
    logLine("warning: [feedback] " + what + ": " + status + triedTwice(r) + ", the token belongs to " +
            quote(*login) +
            ", not vorna: comments posted with it look like that user's and can summon vorna");
  }
  return "ok";
}
