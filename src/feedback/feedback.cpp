#include "feedback/feedback.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>

#include "base/log.h"
#include "base/text.h"

namespace {

constexpr std::size_t kMessageLimit = 200;  // of Gitea's error message, in a log line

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
  return asciiLower(login) == "vorna";
}

// The "id" of a comment Gitea answered with; 0 when there is none.
std::int64_t commentIdOf(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  const boost::json::value* m = !ec && v.is_object() ? v.as_object().if_contains("id") : nullptr;
  if (m && m->is_int64() && m->as_int64() > 0) return m->as_int64();
  if (m && m->is_uint64() && m->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(m->as_uint64());
  return 0;
}

std::string commentBody(const std::string& text) {
  return boost::json::serialize(boost::json::object{{"body", text}});
}

}  // namespace

Feedback::Feedback(GiteaApi api, FeedbackOptions opts)
    : api_(std::move(api)), opts_(std::move(opts)), thread_([this](std::stop_token stop) { run(stop); }) {}

Feedback::~Feedback() {
  stop();
}

void Feedback::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (Call& c : queue_) {
    if (c.tracking) c.countedAs = trackingCounted(*c.tracking);
    count(c, "dropped");
  }
  if (!queue_.empty())
    logLine("warning: [feedback] stopping: " + std::to_string(queue_.size()) + " waiting call" +
            (queue_.size() == 1 ? "" : "s") + " not made");
  queue_.clear();
}

TrackingComment::TrackingComment(std::string repo, std::int64_t number, TrackingIntro intro,
                                 std::int64_t commentId, std::function<void(std::int64_t)> created)
    : repo_(std::move(repo)),
      number_(number),
      intro_(std::move(intro)),
      created_(std::move(created)),
      id_(commentId) {}

std::chrono::steady_clock::time_point Feedback::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::steady_clock::now();
}

struct Feedback::KindInfo {
  Kind kind;
  const char* name;     // as its log line names it
  const char* counted;  // as FeedbackOptions::Counted is told it
  // A comment's text; null for a call that posts no comment of its own.
  std::string (*text)(const Call& call);
};

const Feedback::KindInfo& Feedback::kindOf(Kind kind) {
  static const KindInfo kinds[] = {
      {Kind::ReactComment, "reaction eyes", "reaction", nullptr},
      {Kind::ReactItem, "reaction eyes", "reaction", nullptr},
      {Kind::Failure, "failure comment", "failure_comment",
       [](const Call& c) { return failureCommentText(c.report); }},
      {Kind::Busy, "busy comment", "busy_comment", [](const Call& c) { return busyCommentText(c.waiting); }},
      {Kind::Interrupted, "interrupted comment", "interrupted_comment",
       [](const Call&) { return interruptedCommentText(); }},
      {Kind::Budget, "budget comment", "budget_comment",
       [](const Call& c) { return budgetCommentText(c.budget); }},
      {Kind::TokenCheck, "token check", "token_check", nullptr},
      // Its text is the newest state's, taken when the call is made; one edited
      // is counted so, one made as kTrackingMade.
      {Kind::Tracking, "tracking comment", "tracking_edit", nullptr},
      {Kind::RemoveLabel, "label removal", "label_removal", nullptr},
      {Kind::AddLabel, "failure label", "failure_label", nullptr},
      {Kind::CommitStatus, "commit status", "commit_status", nullptr},
  };
  for (const KindInfo& k : kinds)
    if (k.kind == kind) return k;
  return kinds[0];  // every kind has its row
}

namespace {

constexpr const char* kTrackingMade = "tracking_comment";  // a tracking call that makes the comment

}  // namespace

std::vector<std::string_view> Feedback::callKinds() {
  std::vector<std::string_view> kinds;
  for (Kind k :
       {Kind::ReactComment, Kind::ReactItem, Kind::Failure, Kind::Busy, Kind::Interrupted, Kind::TokenCheck,
        Kind::Budget, Kind::Tracking, Kind::RemoveLabel, Kind::AddLabel, Kind::CommitStatus})
    if (std::find(kinds.begin(), kinds.end(), kindOf(k).counted) == kinds.end())
      kinds.push_back(kindOf(k).counted);
  kinds.push_back(kTrackingMade);
  return kinds;
}

const char* Feedback::trackingCounted(const TrackingComment& t) {
  return t.id_ == 0 ? kTrackingMade : kindOf(Kind::Tracking).counted;
}

void Feedback::count(const Call& c, std::string_view outcome) const {
  if (opts_.Counted) opts_.Counted(c.countedAs ? c.countedAs : kindOf(c.kind).counted, outcome);
}

std::string Feedback::describeAs(Kind kind, const std::string& repo, std::int64_t number) {
  return std::string(kindOf(kind).name) + " on " + shownItem(repo, number);
}

std::string Feedback::describe(const Call& c) {
  switch (c.kind) {
    case Kind::ReactComment:
      if (!c.reaction.empty())
        return "reaction " + c.reaction + " on " + shownItem(c.repo, c.number) + " comment " +
               std::to_string(c.commentId);
      return describeAs(c.kind, c.repo, c.number) + " comment " + std::to_string(c.commentId);
    case Kind::TokenCheck:
      return std::string(kindOf(c.kind).name) + " GET " + kApiRoot + kUserPath;
    case Kind::RemoveLabel:
      return std::string(kindOf(c.kind).name) + " " + std::to_string(c.commentId) + " on " +
             shownItem(c.repo, c.number);
    case Kind::CommitStatus:
      return std::string(kindOf(c.kind).name) + " " + c.state + " on " + escapeControls(c.repo) + "@" +
             c.sha.substr(0, 7) + " (" + escapeControls(c.context) + ")";
    case Kind::Tracking:
      if (c.tracking->id_ != 0)
        return std::string(kindOf(c.kind).name) + " " + std::to_string(c.tracking->id_) + " on " +
               shownItem(c.repo, c.number);
      break;
    default:
      break;
  }
  return describeAs(c.kind, c.repo, c.number);
}

bool Feedback::push(Call call) {
  std::string what;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() < opts_.Capacity) {
      if (call.tracking) call.tracking->queued_ = true;
      queue_.push_back(std::move(call));
      changed_.notify_all();
      return true;
    }
    what = describe(call);
    if (call.tracking) call.countedAs = trackingCounted(*call.tracking);
  }
  logLine("warning: [feedback] queue full (" + std::to_string(opts_.Capacity) + " calls waiting), dropping " +
          what);
  count(call, "dropped");
  return false;
}

std::shared_ptr<TrackingComment> Feedback::tracking(const std::string& repo, std::int64_t number,
                                                    TrackingIntro intro, std::int64_t commentId,
                                                    std::function<void(std::int64_t)> created) {
  if (!opts_.Tracking) return nullptr;
  return std::make_shared<TrackingComment>(repo, number, std::move(intro), commentId, std::move(created));
}

namespace {

// Queued states are one rank, working the next, ended ones the last.
int rank(TrackingPhase p) {
  switch (p) {
    case TrackingPhase::Queued:
    case TrackingPhase::QueuedAgain:
      return 0;
    case TrackingPhase::Working:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

void Feedback::track(const std::shared_ptr<TrackingComment>& comment, TrackingState state) {
  if (!comment) return;
  state.Failure.Secrets.push_back(api_.options().Token);
  state.Failure.Secrets.insert(state.Failure.Secrets.end(), opts_.Secrets.begin(), opts_.Secrets.end());
  {
    std::lock_guard<std::mutex> lock(mu_);
    TrackingComment& t = *comment;
    if (t.phase_ && (rank(*t.phase_) == 2 || rank(state.Phase) < rank(*t.phase_))) return;
    t.phase_ = state.Phase;
    t.newest_ = std::move(state);
    // The waiting call sends the newest state when it is made.
    if (t.queued_) return;
  }
  push(Call{Kind::Tracking, comment->repo_, comment->number_, 0, 0, {}, {}, comment});
}

void Feedback::acknowledge(const std::string& repo, std::int64_t number, std::int64_t commentId,
                           const std::shared_ptr<TrackingComment>& tracking, std::size_t ahead) {
  if (commentId != 0) {
    reactToComment(repo, number, commentId);
  } else {
    reactToItem(repo, number);
  }
  if (tracking) track(tracking, trackingState(TrackingPhase::Queued, ahead));
}

void Feedback::reactToComment(const std::string& repo, std::int64_t number, std::int64_t commentId) {
  push(Call{Kind::ReactComment, repo, number, commentId, 0, {}});
}

void Feedback::reactToComment(const std::string& repo, std::int64_t number, std::int64_t commentId,
                              const std::string& content) {
  Call call{Kind::ReactComment, repo, number, commentId, 0, {}};
  call.reaction = content;
  push(std::move(call));
}

void Feedback::removeLabel(const std::string& repo, std::int64_t number, std::int64_t labelId) {
  push(Call{Kind::RemoveLabel, repo, number, labelId, 0, {}});
}

void Feedback::addLabel(const std::string& repo, std::int64_t number, const std::string& name) {
  Call call{Kind::AddLabel, repo, number, 0, 0, {}};
  call.label = name;
  push(std::move(call));
}

std::string Feedback::trackingLink(const std::shared_ptr<TrackingComment>& comment,
                                   const std::string& itemURL) {
  if (!comment || itemURL.empty()) return itemURL;
  std::lock_guard<std::mutex> lock(mu_);
  return comment->id_ == 0 ? itemURL : itemURL + "#issuecomment-" + std::to_string(comment->id_);
}

void Feedback::commitStatus(const std::string& repo, const std::string& sha, const std::string& state,
                            const std::string& description, const std::string& targetURL,
                            const std::string& context) {
  Call call{Kind::CommitStatus, repo, 0, 0, 0, {}};
  call.sha = sha;
  call.state = state;
  call.description = description;
  call.targetURL = targetURL;
  call.context = context;
  push(std::move(call));
}

void Feedback::reactToItem(const std::string& repo, std::int64_t number) {
  push(Call{Kind::ReactItem, repo, number, 0, 0, {}});
}

void Feedback::reportFailure(const std::string& repo, std::int64_t number, FailureReport report) {
  report.Secrets.push_back(api_.options().Token);
  report.Secrets.insert(report.Secrets.end(), opts_.Secrets.begin(), opts_.Secrets.end());
  push(Call{Kind::Failure, repo, number, 0, 0, std::move(report)});
}

template <class Mark, class Expired>
void Feedback::pushOncePerItem(Call call, std::map<std::string, Mark>& sent, Mark mark, Expired expired,
                               std::string_view why) {
  const std::string key = asciiLower(item(call.repo, call.number));
  {
    std::lock_guard<std::mutex> lock(busyMu_);
    // Forget what no longer counts, so the memory stays as small as one period's items.
    std::erase_if(sent, [&](const auto& e) { return expired(e.second); });
    if (sent.count(key)) {
      logLine("[feedback] " + describe(call) + ": skipped, " + std::string(why));
      count(call, "skipped");
      return;
    }
    sent[key] = std::move(mark);
  }
  if (!push(std::move(call))) {
    // Dropped: nothing was posted, so the next one may be.
    std::lock_guard<std::mutex> lock(busyMu_);
    sent.erase(key);
  }
}

void Feedback::reportBusy(const std::string& repo, std::int64_t number, std::size_t waiting) {
  const auto t = now();
  pushOncePerItem(
      Call{Kind::Busy, repo, number, 0, waiting, {}}, lastBusy_, t,
      [&](const auto& posted) { return t - posted >= kBusyInterval; },
      "one was posted less than an hour ago");
}

void Feedback::reportBudgetSpent(const std::string& repo, std::int64_t number, const std::string& budgetText,
                                 const std::string& day) {
  pushOncePerItem(
      Call{Kind::Budget, repo, number, 0, 0, {}, budgetText}, lastBudget_, day,
      [&](const std::string& posted) { return posted != day; }, "one was posted today");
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
    if (const char* outcome = make(call, stop)) count(call, outcome);
    {
      std::lock_guard<std::mutex> lock(mu_);
      making_ = false;
      changed_.notify_all();
    }
  }
}

const char* Feedback::request(const std::string& what, const char* method, const std::string& path,
                              const std::string& body, std::stop_token stop,
                              const std::function<void(const ApiResponse&)>& beforeLine, long* status) {
  auto res = api_.call(method, path, body, stop);
  if (!res.ok()) {
    logLine("warning: [feedback] " + what + ": " + res.error().message);
    return "failed";
  }
  const ApiResponse& r = res.value();
  if (status) *status = r.Status;
  const std::string code = std::to_string(r.Status);
  if (r.Status < 200 || r.Status > 299) {
    logLine("warning: [feedback] " + what + ": " + code + messageOf(r.Body) + triedTwice(r));
    return "refused";
  }
  if (beforeLine) beforeLine(r);
  logLine("[feedback] " + what + ": " + code + triedTwice(r));
  return "ok";
}

const char* Feedback::make(Call& c, std::stop_token stop) {
  if (c.kind == Kind::Tracking) return makeTracking(c, stop);
  const std::string what = describe(c);
  if (c.kind == Kind::TokenCheck) {
    auto res = api_.call("GET", kUserPath, "", stop);
    if (!res.ok()) {
      logLine("warning: [feedback] " + what + ": " + res.error().message);
      return "failed";
    }
    const ApiResponse& r = res.value();
    const std::string status = std::to_string(r.Status);
    if (r.Status < 200 || r.Status > 299) {
      std::string line = "warning: [feedback] " + what + ": " + status + messageOf(r.Body) + triedTwice(r);
      if (r.Status == 401 || r.Status == 403) line += ": the token does not work";
      logLine(line);
      return "refused";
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

  if (c.kind == Kind::CommitStatus) {
    const std::string key = asciiLower(c.repo);
    {
      std::lock_guard<std::mutex> lock(busyMu_);
      if (auto paused = statusPaused_.find(key); paused != statusPaused_.end()) {
        if (now() < paused->second) return "skipped";
        statusPaused_.erase(paused);
      }
    }
    Result<std::string> statuses = commitStatusPath(c.repo, c.sha);
    if (!statuses.ok()) {
      logLine("warning: [feedback] " + what + ": " + statuses.error().message);
      return "failed";
    }
    boost::json::object body{{"state", c.state}, {"description", c.description}, {"context", c.context}};
    if (!c.targetURL.empty()) body["target_url"] = c.targetURL;
    long status = 0;
    const char* outcome =
        request(what, "POST", statuses.value(), boost::json::serialize(body), stop, {}, &status);
    if (status == 403) {
      logLine("warning: [feedback] commit statuses on " + escapeControls(c.repo) +
              " paused for an hour: the token needs the scope write:repository to set them");
      std::lock_guard<std::mutex> lock(busyMu_);
      statusPaused_[key] = now() + kStatusPause;
    }
    return outcome;
  }
  if (c.kind == Kind::RemoveLabel || c.kind == Kind::AddLabel) {
    const bool add = c.kind == Kind::AddLabel;
    Result<std::string> labels =
        add ? itemLabelsPath(c.repo, c.number) : itemLabelPath(c.repo, c.number, c.commentId);
    if (!labels.ok()) {
      logLine("warning: [feedback] " + what + ": " + labels.error().message);
      return "failed";
    }
    // Gitea takes label names as well as ids.
    const std::string body =
        add ? boost::json::serialize(boost::json::object{{"labels", boost::json::array{c.label}}}) : "";
    return request(what, add ? "POST" : "DELETE", labels.value(), body, stop);
  }
  Result<std::string> path = c.kind == Kind::ReactComment ? commentReactionsPath(c.repo, c.commentId)
                             : c.kind == Kind::ReactItem  ? itemReactionsPath(c.repo, c.number)
                                                          : itemCommentsPath(c.repo, c.number);
  if (!path.ok()) {
    logLine("warning: [feedback] " + what + ": " + path.error().message);
    return "failed";
  }
  const KindInfo& kind = kindOf(c.kind);
  const std::string reaction = c.reaction.empty() ? std::string("eyes") : c.reaction;
  const std::string body = kind.text ? commentBody(kind.text(c))
                                     : boost::json::serialize(boost::json::object{{"content", reaction}});
  return request(what, "POST", path.value(), body, stop);
}

const char* Feedback::makeTracking(Call& c, std::stop_token stop) {
  TrackingComment& t = *c.tracking;
  TrackingState state;
  std::int64_t id = 0;
  bool createFailed = false;
  std::string what;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t.queued_ = false;
    if (!t.newest_ || t.gone_) return nullptr;
    state = std::move(*t.newest_);
    t.newest_.reset();
    id = t.id_;
    createFailed = t.createFailed_;
    what = describe(c);
  }
  Result<std::string> comments = itemCommentsPath(c.repo, c.number);
  if (!comments.ok()) {
    logLine("warning: [feedback] " + what + ": " + comments.error().message);
    return "failed";
  }
  const std::string text = commentBody(trackingCommentText(t.intro_, state));

  if (createFailed) {
    // Without a comment to edit, only a failure or an interruption is worth a
    // comment of its own, as without tracking.
    const std::optional<Kind> own = state.Phase == TrackingPhase::Failed ? std::optional(Kind::Failure)
                                    : state.Phase == TrackingPhase::Interrupted
                                        ? std::optional(Kind::Interrupted)
                                        : std::nullopt;
    if (!own) return nullptr;
    c.countedAs = kindOf(*own).counted;
    return request(describeAs(*own, c.repo, c.number), "POST", comments.value(), text, stop);
  }

  if (id == 0) {
    c.countedAs = kTrackingMade;
    std::int64_t made = 0;
    // The id is kept before the line says the comment was made.
    const char* outcome = request(what, "POST", comments.value(), text, stop, [&](const ApiResponse& r) {
      made = commentIdOf(r.Body);
      {
        std::lock_guard<std::mutex> lock(mu_);
        t.id_ = made;
        t.createFailed_ = made == 0;
      }
      if (made != 0 && t.created_) t.created_(made);
    });
    if (outcome != std::string_view("ok")) {
      std::lock_guard<std::mutex> lock(mu_);
      t.createFailed_ = true;
    } else if (made == 0) {
      logLine("warning: [feedback] " + what + ": the answer names no comment id; it is not edited");
    }
    return outcome;
  }

  long status = 0;
  Result<std::string> edited = commentPath(c.repo, id);
  if (!edited.ok()) {
    logLine("warning: [feedback] " + what + ": " + edited.error().message);
    return "failed";
  }
  const char* outcome =
      request(what + ": " + trackingPhaseName(state.Phase), "PATCH", edited.value(), text, stop, {}, &status);
  if (status == 404) {
    // Someone deleted it: said once, and not made again.
    std::lock_guard<std::mutex> lock(mu_);
    t.gone_ = true;
  }
  return outcome;
}
