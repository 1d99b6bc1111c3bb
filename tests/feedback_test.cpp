/*
 * Checks the feedback by the requests that reach a fake Gitea and by the lines that are logged. A
 * call is put on a bounded queue, and a feedback thread takes it off, makes the request and logs
 * how it went; skips and drops are logged at once by the caller's side. The tests therefore call
 * drain() before they look at the results, or hold the thread with a hanging answer to see what
 * happens meanwhile. Scripted answers are used up in request order, a retry taking one of its own,
 * and later requests succeed. The tracking tests follow one comment per handle, made with a POST
 * and then edited with PATCH as newer states come in.
 */
#include "feedback/feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "fake_gitea.h"
#include "operator/metrics.h"
#include "support.h"
#include "webhook/triggers.h"

using namespace std::chrono;
using testing_support::FakeAnswer;
using testing_support::FakeGitea;
using testing_support::LogCapture;
using testing_support::RecordedRequest;

namespace {

// A short retry delay; the attempt timeout is shortened only where a call hangs.
// An attempt timeout for calls held by the fake: they end only when released.
constexpr milliseconds kHeld = minutes(5);

// Builds a client for the fake with a retry delay of 10 ms, so calls that are tried twice end
// quickly. The token is the one the tests look for in the authorization header and expect to be
// hidden in comments.
GiteaApi fastApi(const FakeGitea& server, milliseconds attemptTimeout = seconds(20)) {
  EXPECT_TRUE(initGiteaApi().ok());
  GiteaApiOptions o;
  o.BaseURL = server.url();
  o.Token = "t0ken-abc";
  o.AttemptTimeout = attemptTimeout;
  o.RetryDelay = milliseconds(10);
  return GiteaApi(o);
}

// Gives "" for a request that carries no comment, such as the reaction {"content":"eyes"}, so a
// wrong request shows up as a failed comparison and not as an exception from at().
std::string bodyText(const RecordedRequest& r) {
  auto v = r.json();
  if (!v.is_object() || !v.as_object().contains("body")) return "";
  return std::string(v.as_object().at("body").as_string());
}

}  // namespace

TEST(Feedback, EachCallItsRequestAndOneLine) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  struct Case {
    const char* name;
    std::function<void(Feedback&)> call;
    std::string wantMethod, wantTarget, wantJSON;  // wantJSON empty: a comment, checked below
    std::string wantLine;
  };
  // The order of the cases matters: the comment texts are checked after the loop by position, busy
  // at index 2 and interrupted at index 3. The repository name with a space must be
  // percent-encoded in the target but stay as it is in the log line.
  const Case cases[] = {
      {"comment reaction", [](Feedback& f) { f.reactToComment("acme/widgets", 12, 345); }, "POST",
       "/api/v1/repos/acme/widgets/issues/comments/345/reactions", R"({"content":"eyes"})",
       "[feedback] reaction eyes on acme/widgets#12 comment 345: 201"},
      {"item reaction", [](Feedback& f) { f.reactToItem("acme/my widgets", 7); }, "POST",
       "/api/v1/repos/acme/my%20widgets/issues/7/reactions", R"({"content":"eyes"})",
       "[feedback] reaction eyes on acme/my widgets#7: 201"},
      {"busy", [](Feedback& f) { f.reportBusy("acme/widgets", 3, 128); }, "POST",
       "/api/v1/repos/acme/widgets/issues/3/comments", "", "[feedback] busy comment on acme/widgets#3: 201"},
      {"interrupted", [](Feedback& f) { f.reportInterrupted("acme/widgets", 4); }, "POST",
       "/api/v1/repos/acme/widgets/issues/4/comments", "",
       "[feedback] interrupted comment on acme/widgets#4: 201"},
      {"token check", [](Feedback& f) { f.checkToken(); }, "GET", "/api/v1/user", "",
       "[feedback] token check GET /api/v1/user: 200, the token belongs to vorna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and the log are shared by the cases, so each case is measured from the counts
    // before it: exactly one more request and one more line.
    const size_t before = server.requests().size();
    const size_t linesBefore = log.messages().size();
    {
      Feedback fb(fastApi(server));
      c.call(fb);
      // The request is made on the feedback thread; without the drain, leaving the block could
      // cancel it.
      fb.drain();
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.Method, c.wantMethod);
    EXPECT_EQ(r.Target, c.wantTarget);
    EXPECT_EQ(r.header("authorization"), "token t0ken-abc");
    if (!c.wantJSON.empty()) {
      EXPECT_EQ(r.Body, c.wantJSON);
    }
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back(), c.wantLine);
  }
  // The two comment bodies must be the texts of the public text functions, with the 128 given to
  // reportBusy.
  auto reqs = server.requests();
  EXPECT_EQ(bodyText(reqs[2]), busyCommentText(128));
  EXPECT_EQ(bodyText(reqs[3]), interruptedCommentText());
}

TEST(Feedback, FailureCommentHidesTokenAndSecret) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  {
    FeedbackOptions opts;
    // The webhook secret has to be named here, while the API token is not in this list and must be
    // hidden all the same.
    opts.Secrets = {"webhook-s3cret"};
    Feedback fb(fastApi(server), opts);
    FailureReport r;
    r.Elapsed = seconds(42);
    r.Failure = "clone: git clone x /ws/vorna-1/repo: exit status 128 t0ken-abc webhook-s3cret \"@vorna\"";
    // The path to be replaced: "/ws/vorna-1/repo" in the failure becomes "<workspace>/repo".
    r.WorkspacePath = "/ws/vorna-1";
    fb.reportFailure("acme/widgets", 12, r);
    fb.drain();
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/v1/repos/acme/widgets/issues/12/comments");
  // A JSON string, built by the JSON library: quotes and line feeds survive.
  const std::string body = bodyText(reqs[0]);
  // The expected body is made by the same text function from a failure already cleaned by hand, so
  // the comparison covers just the cleaning. The zero-width space after the @ breaks up the
  // mention.
  FailureReport want;
  want.Elapsed = seconds(42);
  want.Failure =
      "clone: git clone x <workspace>/repo: exit status 128 <redacted> <redacted> \"@\u200bvorna\"";
  EXPECT_EQ(body, failureCommentText(want));
  // A posted comment comes back to the service as a webhook event, so a mention left in the
  // failure text could summon vorna again.
  EXPECT_FALSE(mentionsVorna(body));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[feedback] failure comment on acme/widgets#12: 201"});
}

TEST(Feedback, FailuresAreOneWarningEach) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  // Six answers for four calls: the 404 and the 403 are final and take one each, while the 500 and
  // the timeout are tried again and take two each, 1 + 2 + 1 + 2.
  server.script({{404, R"({"message":"The target couldn't be found.","url":"x"})"},
                 {500, "oops"},
                 {500, "oops"},
                 {403, R"({"message":"token does not have at least one of required scope(s): [read:user]"})"},
                 FakeAnswer::hang(),
                 FakeAnswer::hang()});
  {
    Feedback fb(fastApi(server));
    fb.reactToComment("acme/widgets", 1, 2);
    fb.reactToItem("acme/widgets", 1);
    fb.checkToken();
    fb.drain();
  }
  {
    // The fake does not answer these two attempts, so they end by the attempt timeout; 500 ms
    // keeps the wait to about a second.
    Feedback fb(fastApi(server, milliseconds(500)));
    fb.reportBusy("acme/widgets", 1, 5);
    // The name is checked before any request, so this one leaves a warning but uses none of the
    // scripted answers.
    fb.reactToItem("widgets", 1);  // no owner: no call at all
    fb.drain();
  }
  EXPECT_EQ(server.requests().size(), 6u);
  const std::vector<std::string> want = {
      "warning: [feedback] reaction eyes on acme/widgets#1 comment 2: 404 \"The target couldn't be found.\"",
      "warning: [feedback] reaction eyes on acme/widgets#1: 500 (tried twice)",
      "warning: [feedback] token check GET /api/v1/user: 403 \"token does not have at least one of required "
      "scope(s): [read:user]\": the token does not work",
      "warning: [feedback] busy comment on acme/widgets#1: timed out: ",
      "warning: [feedback] reaction eyes on widgets#1: repository name \"widgets\" is not of the form "
      "owner/name",
  };
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // Only the timeout line has a part that varies, so its beginning and its end are compared
    // instead of the whole.
    if (i == 3) {
      // libcurl's own words follow, with the milliseconds it waited.
      EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
      EXPECT_TRUE(lines[i].ends_with(" (tried twice)")) << lines[i];
    } else {
      EXPECT_EQ(lines[i], want[i]);
    }
  }
}

TEST(Feedback, RefusedConnectionIsAWarning) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  // The client is made while the fake still listens, since it needs the fake's URL. After the
  // close the same port has no listener and the connection is refused.
  GiteaApi api = fastApi(server);
  server.close();
  {
    Feedback fb(api);
    fb.reactToItem("acme/widgets", 1);
    fb.drain();
  }
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning: [feedback] reaction eyes on acme/widgets#1: connection failed: ", 0), 0u)
      << lines[0];
  // A refused connection counts as worth a second try, like a 500, and the two attempts still give
  // a single line.
  EXPECT_TRUE(lines[0].ends_with(" (tried twice)")) << lines[0];
}

TEST(Feedback, TokenCheck) {
  struct Case {
    std::string answer;
    int status;
    std::string want;
  };
  const std::string prefix = "[feedback] token check GET /api/v1/user: ";
  // The login is compared without regard to case, so "Vorna" passes, and as a whole, so "vorna2"
  // does not. An answer without a usable login is a warning even with status 200. The 401 is put
  // down to the token, while the 404 is reported by its status alone, as its body holds no message
  // to quote.
  const Case cases[] = {
      {R"({"login":"vorna"})", 200, prefix + "200, the token belongs to vorna"},
      {R"({"login":"Vorna"})", 200, prefix + "200, the token belongs to Vorna"},
      {R"({"login":"alice"})", 200,
       "warning: " + prefix +
           "200, the token belongs to \"alice\", not vorna: comments posted with it look like that user's "
           "and can "
           "summon vorna"},
      {R"({"login":"vorna2"})", 200,
       "warning: " + prefix +
           "200, the token belongs to \"vorna2\", not vorna: comments posted with it look like that user's "
           "and can "
           "summon vorna"},
      {R"({"id":1})", 200, "warning: " + prefix + "200, but the answer names no login"},
      {"not json", 200, "warning: " + prefix + "200, but the answer names no login"},
      {R"({"message":"token is required"})", 401,
       "warning: " + prefix + "401 \"token is required\": the token does not work"},
      {"<html>", 404, "warning: " + prefix + "404"},
  };
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    LogCapture log;
    // One answer per case is enough, because none of these statuses is tried again.
    server.script({{c.status, c.answer}});
    Feedback fb(fastApi(server));
    fb.checkToken();
    fb.drain();
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.want});
  }
}

// Holds the feedback thread with a hanging call, so the queue fills up in a known way: two calls
// wait and the next two are dropped.
TEST(Feedback, FullQueueDropsWithAWarning) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  server.script({FakeAnswer::hang()});
  FeedbackOptions opts;
  opts.Capacity = 2;
  {
    Feedback fb(fastApi(server, kHeld), opts);
    fb.reactToItem("acme/widgets", 1);
    // Without this wait the first call might still be on the queue and take one of its two places,
    // and the call for item 3 would be dropped.
    ASSERT_TRUE(server.waitForRequests(1));  // taken off the queue and held
    fb.reactToItem("acme/widgets", 2);
    fb.reactToItem("acme/widgets", 3);
    fb.reactToComment("acme/widgets", 4, 40);  // the queue holds 2 already
    fb.reportBusy("acme/widgets", 5, 128);     // dropped too, and not remembered
    // Has to come before the drain, which would otherwise wait for the held call until its
    // five-minute timeout.
    server.release();
    fb.drain();
    // The dropped comment must not count as posted within the hour. If it did, this call would be
    // logged as skipped instead of sent.
    fb.reportBusy("acme/widgets", 5, 128);
    fb.drain();
  }
  // The warnings stand first because the drops are logged while the first call is still held; the
  // posts follow in queue order.
  const std::vector<std::string> want = {
      "warning: [feedback] queue full (2 calls waiting), dropping reaction eyes on acme/widgets#4 comment 40",
      "warning: [feedback] queue full (2 calls waiting), dropping busy comment on acme/widgets#5",
      "[feedback] reaction eyes on acme/widgets#1: 201",
      "[feedback] reaction eyes on acme/widgets#2: 201",
      "[feedback] reaction eyes on acme/widgets#3: 201",
      "[feedback] busy comment on acme/widgets#5: 201",
  };
  EXPECT_EQ(log.messages(), want);
  // Items 1, 2 and 3 and the second busy comment; the two dropped calls made no request.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(Feedback, BusyCommentAtMostOncePerItemAndHour) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  // Atomic, so the clock can be read on the feedback thread while the test sets it.
  std::atomic<steady_clock::rep> fakeNow{0};
  FeedbackOptions opts;
  opts.Now = [&] { return steady_clock::time_point(steady_clock::duration(fakeNow.load())); };
  // Sets the clock to m minutes after hour 1000. The start lies far from the clock's zero, so a
  // zero time point would not pass for a recent comment.
  auto at = [&](minutes m) { fakeNow = duration_cast<steady_clock::duration>(hours(1000) + m).count(); };
  {
    Feedback fb(fastApi(server), opts);
    at(minutes(0));
    fb.reportBusy("acme/widgets", 1, 128);
    // Skipped: the repository name is compared without regard to case, though the log line keeps
    // the spelling of the call.
    fb.reportBusy("Acme/Widgets", 1, 128);  // the same item
    fb.reportBusy("acme/widgets", 2, 128);  // another item
    fb.reportBusy("acme/gadgets", 1, 128);  // another repository
    // The limit lies between the next two times: at 59 minutes the comment is skipped, at 60 it is
    // posted, as a full hour is no longer less than an hour.
    at(minutes(59));
    fb.reportBusy("acme/widgets", 1, 128);
    at(minutes(60));
    fb.reportBusy("acme/widgets", 1, 128);
    // Skipped again, because the hour now runs from the comment at minute 60 and not from the
    // first one.
    fb.reportBusy("acme/widgets", 1, 128);
    fb.drain();
  }
  const std::string skipped = ": skipped, one was posted less than an hour ago";
  std::vector<std::string> lines = log.messages();
  std::sort(lines.begin(), lines.end());  // skips are logged at once, posts by the feedback thread
  std::vector<std::string> want = {
      "[feedback] busy comment on Acme/Widgets#1" + skipped,
      "[feedback] busy comment on acme/gadgets#1: 201",
      "[feedback] busy comment on acme/widgets#1" + skipped,
      "[feedback] busy comment on acme/widgets#1" + skipped,
      "[feedback] busy comment on acme/widgets#1: 201",
      "[feedback] busy comment on acme/widgets#1: 201",
      "[feedback] busy comment on acme/widgets#2: 201",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  // Seven calls less three skips: item 1 at minutes 0 and 60, item 2, and the other repository.
  EXPECT_EQ(server.requests().size(), 4u);
}

// Destroys the feedback without a drain while one call hangs and two wait. The destructor must
// cancel the first and report the others by their number.
TEST(Feedback, StoppingCancelsTheCallAndCountsTheRest) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  server.script({FakeAnswer::hang()});
  GiteaApiOptions o = fastApi(server).options();
  // Far longer than the test may take, so the call can end only by being cancelled, not by a
  // timeout.
  o.AttemptTimeout = hours(1);
  {
    Feedback fb{GiteaApi(o)};
    fb.reactToItem("acme/widgets", 1);
    // Makes sure the first call is under way. If it were still queued, there would be no call to
    // cancel and the count would be 3 instead of 2.
    ASSERT_TRUE(server.waitForRequests(1));
    fb.reactToItem("acme/widgets", 2);
    fb.reactToItem("acme/widgets", 3);
  }
  const std::vector<std::string> want = {
      "warning: [feedback] reaction eyes on acme/widgets#1: cancelled",
      "warning: [feedback] stopping: 2 waiting calls not made",
  };
  EXPECT_EQ(log.messages(), want);
}

TEST(Feedback, BoundedDrainReturnsAtItsLimitWhileACallHangs) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  server.script({FakeAnswer::hang()});
  {
    Feedback fb{fastApi(server, kHeld)};
    fb.reportInterrupted("acme/widgets", 1);
    ASSERT_TRUE(server.waitForRequests(1));
    // The limit passes while the call is held, so the drain reports false. It must leave the call
    // alone: after the release the same call still ends with 201, and the second drain gives true.
    EXPECT_FALSE(fb.drain(milliseconds(50)));
    server.release();
    EXPECT_TRUE(fb.drain(seconds(20)));
  }
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[feedback] interrupted comment on acme/widgets#1: 201"}));
}

TEST(Feedback, EveryCallIsCountedByKindAndOutcome) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log(LogCapture::Mode::Drop);
  std::mutex mu;
  std::vector<std::string> counted;
  FeedbackOptions opts;
  // Called for posts from the feedback thread and for skips and drops from the caller's side,
  // hence the lock.
  opts.Counted = [&](std::string_view kind, std::string_view outcome) {
    std::lock_guard<std::mutex> lock(mu);
    counted.push_back(std::string(kind) + " " + std::string(outcome));
  };
  // The one scripted answer goes to the first reaction and is counted as refused; the later
  // requests to the open server succeed.
  server.script({{404, R"({"message":"The target couldn't be found."})"}});
  {
    Feedback fb(fastApi(server), opts);
    fb.reactToItem("acme/widgets", 1);
    fb.drain();
    fb.reportBusy("acme/widgets", 2, 128);
    // Drained before the next calls to fix the order: the skip below is counted at once and could
    // otherwise come before the post it refers to.
    fb.drain();
    fb.reportBusy("acme/widgets", 2, 128);  // within the hour
    fb.reactToItem("widgets", 1);           // no owner: no call can be made
    fb.checkToken();
    fb.reportInterrupted("acme/widgets", 3);
    fb.reportFailure("acme/widgets", 4, FailureReport{});
    fb.drain();
  }
  {
    FeedbackOptions none = opts;
    // With no room at all, every call is dropped, which gives "reaction dropped" without having to
    // hold the thread.
    none.Capacity = 0;
    Feedback fb(fastApi(server), none);
    fb.reactToComment("acme/widgets", 5, 50);
    fb.drain();
  }
  {
    GiteaApi unreachable = fastApi(server);
    // Nothing answers any more, so the outcome is failed. An error status from the server is
    // refused instead, as in the first entry.
    server.close();
    Feedback fb(unreachable, opts);
    fb.reactToItem("acme/widgets", 6);
    fb.drain();
  }
  // In the order of the calls above. The fourth entry is the name without an owner: it counts as
  // failed although no request was made.
  const std::vector<std::string> want = {
      "reaction refused",   "busy_comment ok",  "busy_comment skipped",
      "reaction failed",    "token_check ok",   "interrupted_comment ok",
      "failure_comment ok", "reaction dropped", "reaction failed",
  };
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(counted, want);
}

// The metrics show every kind at 0 from the start: their list is the feedback's.
TEST(Feedback, CountsNoKindTheMetricsDoNotShow) {
  const std::vector<std::string_view> kinds = Feedback::callKinds();
  const std::set<std::string_view> got(kinds.begin(), kinds.end());
  // A set drops duplicates, so equal sizes mean that no kind is listed twice. The comparison after
  // it fails on a kind missing from either list.
  EXPECT_EQ(got.size(), kinds.size());
  EXPECT_EQ(got, std::set<std::string_view>(std::begin(kFeedbackCallKinds), std::end(kFeedbackCallKinds)));
}

// The day is the date string given by the caller, not the clock: the call with 2026-12-26 is
// posted moments after the one for the day before.
TEST(Feedback, BudgetCommentOncePerItemAndDay) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  {
    Feedback fb(fastApi(server));
    fb.reportBudgetSpent("acme/widgets", 1, "$20", "2026-12-25");
    // The only one of the four calls to be skipped; it differs from the first just in the case of
    // the owner's name.
    fb.reportBudgetSpent("ACME/widgets", 1, "$20", "2026-12-25");  // the same item
    fb.reportBudgetSpent("acme/widgets", 2, "$20", "2026-12-25");
    fb.reportBudgetSpent("acme/widgets", 1, "$20", "2026-12-26");  // the next day
    fb.drain();
  }
  std::vector<std::string> lines = log.messages();
  // Sorted because the skip is logged at once and may come before or after the posts.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {
      "[feedback] budget comment on ACME/widgets#1: skipped, one was posted today",
      "[feedback] budget comment on acme/widgets#1: 201",
      "[feedback] budget comment on acme/widgets#1: 201",
      "[feedback] budget comment on acme/widgets#2: 201",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The requests need no sorting: a single thread sends them in the order of the calls.
  EXPECT_EQ(requests[0].Target, "/api/v1/repos/acme/widgets/issues/1/comments");
  EXPECT_EQ(
      bodyText(requests[0]),
      "vorna did not take this summons: the daily agent budget of $20 is spent. It resets at 00:00 UTC; "
      "please summon vorna again after that.\n");
}

namespace {

FeedbackOptions tracking() {
  FeedbackOptions o;
  o.Tracking = true;
  return o;
}

// Used both for the handles and for the expected texts, so whole comment bodies can be compared.
const TrackingIntro kIntro{"alice", "mention", ""};

// Keeps the requests that make or edit a comment. The check for "/reactions" is needed because a
// reaction to a comment also has "/comments" in its target, as in issues/comments/345/reactions.
std::vector<RecordedRequest> toComments(const FakeGitea& server) {
  std::vector<RecordedRequest> out;
  for (const auto& r : server.requests())
    if (r.Target.find("/comments") != std::string::npos && !r.Target.ends_with("/reactions"))
      out.push_back(r);
  return out;
}

// A failed end state with a fixed time of 65 seconds, so the same state can be built again for the
// expected text.
TrackingState failed(const std::string& text) {
  TrackingState s = trackingState(TrackingPhase::Failed);
  s.Elapsed = seconds(65);
  s.Failure.Failure = text;
  return s;
}

}  // namespace

// Callers need not ask whether tracking is on: a null handle may be passed to acknowledge() and
// track(), and just the reaction goes out.
TEST(FeedbackTracking, OffHandsOutNoHandleAndSendsNothing) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  Feedback fb(fastApi(server));
  EXPECT_FALSE(fb.tracks());
  auto t = fb.tracking("acme/widgets", 12, kIntro);
  EXPECT_EQ(t, nullptr);
  // The 0 stands for no comment, so the reaction goes to the item itself, issues/12/reactions.
  // With a comment id, as in the next test, it goes to that comment.
  fb.acknowledge("acme/widgets", 12, 0, t, 3);
  fb.track(t, trackingState(TrackingPhase::Working));
  fb.drain();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].Target, "/api/v1/repos/acme/widgets/issues/12/reactions");
}

TEST(FeedbackTracking, MadeOnAcceptanceThenEditedInPlace) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  std::vector<std::int64_t> kept;
  {
    Feedback fb(fastApi(server), tracking());
    // The 0 means that no comment is known yet, so the first state makes one and the callback is
    // told its id.
    auto t = fb.tracking("acme/widgets", 12, kIntro, 0, [&](std::int64_t id) { kept.push_back(id); });
    ASSERT_NE(t, nullptr);
    // Asks for two things, the reaction to comment 345 and the tracking comment in its queued
    // state with 2 jobs ahead, and they are sent in that order.
    fb.acknowledge("acme/widgets", 12, 345, t, 2);
    fb.drain();
    TrackingState working = trackingState(TrackingPhase::Working);
    working.TimeLimit = minutes(20);
    fb.track(t, working);
    // Sends the working state on its own; without this drain the failure could replace it before
    // it was sent, and the second edit would be missing.
    fb.drain();
    fb.track(t, failed("claude: exit status 1 t0ken-abc"));
    fb.drain();
  }
  const std::vector<std::string> want = {
      "[feedback] reaction eyes on acme/widgets#12 comment 345: 201",
      "[feedback] tracking comment on acme/widgets#12: 201",
      "[feedback] tracking comment 1000 on acme/widgets#12: working: 200",
      "[feedback] tracking comment 1000 on acme/widgets#12: failed: 200",
  };
  EXPECT_EQ(log.messages(), want);
  // The id is told once, when the comment is made, and not again for the two edits.
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1000}));
  auto reqs = toComments(server);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/api/v1/repos/acme/widgets/issues/12/comments");
  EXPECT_EQ(bodyText(reqs[0]), trackingCommentText(kIntro, trackingState(TrackingPhase::Queued, 2)));
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].Method, "PATCH");
    EXPECT_EQ(reqs[i].Target, "/api/v1/repos/acme/widgets/issues/comments/1000");
  }
  // Just the beginning is compared, because the text goes on with the time of the start.
  EXPECT_TRUE(bodyText(reqs[1]).starts_with("\U0001f527 Working since ")) << bodyText(reqs[1]);
  // The token is hidden in the end state as in the failure comment.
  TrackingState want3 = failed("claude: exit status 1 <redacted>");
  EXPECT_EQ(bodyText(reqs[2]), trackingCommentText(kIntro, want3));
  // The comment as the fake holds it in the end, so the last edit took effect on the one that was
  // made.
  EXPECT_EQ(server.comment(1000), bodyText(reqs[2]));
}

// While the thread is held, the states of a handle replace each other. Each comment is then made
// once, directly in the state that is newest at that moment.
TEST(FeedbackTracking, PiledUpStatesSendOnlyTheNewest) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  server.script({FakeAnswer::hang()});
  FeedbackOptions opts = tracking();
  // 56 states are handed over below, far more than 4. They fit because a handle takes one place on
  // the queue however many states it gets.
  opts.Capacity = 4;
  {
    Feedback fb(fastApi(server, kHeld), opts);
    fb.reactToItem("acme/widgets", 1);
    ASSERT_TRUE(server.waitForRequests(1));  // the thread is held
    auto a = fb.tracking("acme/widgets", 12, kIntro);
    auto b = fb.tracking("acme/widgets", 13, kIntro);
    fb.track(a, trackingState(TrackingPhase::Queued, 1));
    fb.track(b, trackingState(TrackingPhase::Queued, 2));
    fb.track(a, trackingState(TrackingPhase::Working));
    // A queued state that reaches it after the start is not sent.
    fb.track(a, trackingState(TrackingPhase::Queued, 0));
    // Replaces the working state, which is therefore not sent at all.
    TrackingState done = trackingState(TrackingPhase::Finished);
    done.Elapsed = seconds(3);
    fb.track(a, done);
    // Nothing follows an end.
    fb.track(a, failed("late"));
    for (int i = 0; i < 50; i++) fb.track(b, trackingState(TrackingPhase::Queued, 2));
    server.release();
    fb.drain();
  }
  const std::vector<std::string> want = {
      "[feedback] reaction eyes on acme/widgets#1: 201",
      "[feedback] tracking comment on acme/widgets#12: 201",
      "[feedback] tracking comment on acme/widgets#13: 201",
  };
  EXPECT_EQ(log.messages(), want) << "one call for each comment, no queue-full warning";
  auto reqs = toComments(server);
  ASSERT_EQ(reqs.size(), 2u);
  TrackingState done = trackingState(TrackingPhase::Finished);
  done.Elapsed = seconds(3);
  // The first request for item 12 already shows the finished state, not the later failure: an end
  // state is final. Item 12 comes first because its handle was queued first.
  EXPECT_EQ(bodyText(reqs[0]), trackingCommentText(kIntro, done));
  EXPECT_EQ(bodyText(reqs[1]), trackingCommentText(kIntro, trackingState(TrackingPhase::Queued, 2)));
}

// A comment that someone deleted is taken as not wanted any more: the first edit that gets a 404
// gives the handle up for good.
TEST(FeedbackTracking, ADeletedCommentIsOneWarningAndNothingMore) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  {
    Feedback fb(fastApi(server), tracking());
    auto t = fb.tracking("acme/widgets", 12, kIntro);
    // No acknowledge() is needed to make the comment; the first state handed to track() does it.
    fb.track(t, trackingState(TrackingPhase::Queued));
    fb.drain();
    server.deleteComment(1000);
    fb.track(t, trackingState(TrackingPhase::Working));
    fb.drain();
    // Sent nowhere, not even as a failure comment. This differs from a comment that could not be
    // made, where a failure is posted separately.
    fb.track(t, failed("claude: exit status 1"));
    fb.drain();
  }
  const std::vector<std::string> want = {
      "[feedback] tracking comment on acme/widgets#12: 201",
      "warning: [feedback] tracking comment 1000 on acme/widgets#12: working: 404 \"The target couldn't be "
      "found.\"",
  };
  EXPECT_EQ(log.messages(), want);
  // The POST that made the comment and the one refused PATCH.
  EXPECT_EQ(toComments(server).size(), 2u) << "no retry, not made again, no failure comment";
}

// If the comment cannot be made, the states on the way are dropped, and only an end that the user
// must learn of becomes a comment of its own.
TEST(FeedbackTracking, WithoutTheCommentOnlyAFailureOrInterruptionIsPosted) {
  struct Case {
    const char* name;
    TrackingState end;
    std::vector<std::string> lines;  // after the failed creation's
  };
  TrackingState done = trackingState(TrackingPhase::Finished);
  done.Elapsed = seconds(3);
  const Case cases[] = {
      {"failed", failed("claude: exit status 1"), {"[feedback] failure comment on acme/widgets#12: 201"}},
      {"interrupted",
       trackingState(TrackingPhase::Interrupted),
       {"[feedback] interrupted comment on acme/widgets#12: 201"}},
      {"finished", done, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitea server;
    ASSERT_TRUE(server.ok()) << server.error();
    // Two answers, because a 500 is tried again: both attempts to make the comment fail and the
    // next request succeeds.
    server.script({{500}, {500}});
    LogCapture log;
    std::vector<std::pair<std::string, std::string>> counted;
    std::mutex mu;
    FeedbackOptions opts = tracking();
    opts.Counted = [&](std::string_view kind, std::string_view outcome) {
      std::lock_guard lock(mu);
      counted.emplace_back(kind, outcome);
    };
    {
      Feedback fb(fastApi(server), opts);
      auto t = fb.tracking("acme/widgets", 12, kIntro);
      fb.track(t, trackingState(TrackingPhase::Queued));
      fb.drain();
      // With no comment to edit, this state neither sends a request nor tries once more to make
      // the comment.
      fb.track(t, trackingState(TrackingPhase::Working));
      fb.track(t, c.end);
      fb.drain();
    }
    std::vector<std::string> want = {
        "warning: [feedback] tracking comment on acme/widgets#12: 500 (tried twice)"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log.messages(), want);
    auto reqs = toComments(server);
    // The two failed attempts, and one request more where the end is posted.
    ASSERT_EQ(reqs.size(), 2u + c.lines.size());
    if (!c.lines.empty()) {
      EXPECT_EQ(reqs.back().Method, "POST");
      // The separate comment has the text the tracking comment would have ended with, so nothing
      // is lost to the reader.
      EXPECT_EQ(bodyText(reqs.back()), trackingCommentText(kIntro, c.end));
    }
    // Counted per call and not per attempt: the two 500s are one refusal. The comment posted in
    // its place has the kind of an ordinary failure or interruption.
    std::vector<std::pair<std::string, std::string>> wantCounted = {{"tracking_comment", "refused"}};
    if (!c.lines.empty())
      wantCounted.emplace_back(
          c.end.Phase == TrackingPhase::Failed ? "failure_comment" : "interrupted_comment", "ok");
    EXPECT_EQ(counted, wantCounted);
  }
}

// With an id given up front, the first state must be an edit and not a new comment.
TEST(FeedbackTracking, AKnownCommentIsEditedAndCountedAsAnEdit) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  std::vector<std::pair<std::string, std::string>> counted;
  std::mutex mu;
  FeedbackOptions opts = tracking();
  opts.Counted = [&](std::string_view kind, std::string_view outcome) {
    std::lock_guard lock(mu);
    counted.emplace_back(kind, outcome);
  };
  bool told = false;
  {
    Feedback fb(fastApi(server), opts);
    // Made before a restart: the fake never saw it, so the edit is refused as Gitea would.
    auto t = fb.tracking("acme/widgets", 12, kIntro, 77, [&](std::int64_t) { told = true; });
    // The 1 is the number of jobs ahead and appears as "(1 ahead)" in the text checked below.
    fb.track(t, trackingState(TrackingPhase::QueuedAgain, 1));
    fb.drain();
  }
  auto reqs = toComments(server);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PATCH");
  EXPECT_EQ(reqs[0].Target, "/api/v1/repos/acme/widgets/issues/comments/77");
  EXPECT_TRUE(bodyText(reqs[0]).starts_with("\u23f3 Queued again after a restart (1 ahead)\n"));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "warning: [feedback] tracking comment 77 on acme/widgets#12: queued-again: "
                                "404 \"The target couldn't be found.\""}));
  // Edits have a kind of their own, apart from tracking_comment for a comment that is made.
  EXPECT_EQ(counted, (std::vector<std::pair<std::string, std::string>>{{"tracking_edit", "refused"}}));
  // The callback is for new ids only; the caller gave 77 itself.
  EXPECT_FALSE(told);
}

TEST(FeedbackTracking, ACreationAnsweredWithoutAnIdIsOneWarningAndTheFailureAComment) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  // Made, but the answer names no comment: there is nothing to edit.
  server.script({{201, "{}"}});
  LogCapture log;
  std::vector<std::int64_t> kept;
  {
    Feedback fb(fastApi(server), tracking());
    auto t = fb.tracking("acme/widgets", 12, kIntro, 0, [&](std::int64_t id) { kept.push_back(id); });
    fb.track(t, trackingState(TrackingPhase::Queued));
    fb.drain();
    // Dropped, since there is no id to edit. Posting it would leave two comments on the item.
    fb.track(t, trackingState(TrackingPhase::Working));
    fb.drain();
    // The end still has to reach the user, so it is posted to the item as a new comment.
    fb.track(t, failed("claude: exit status 1"));
    fb.drain();
  }
  const std::vector<std::string> want = {
      "[feedback] tracking comment on acme/widgets#12: 201",
      "warning: [feedback] tracking comment on acme/widgets#12: the answer names no comment id; it is not "
      "edited",
      "[feedback] failure comment on acme/widgets#12: 201",
  };
  EXPECT_EQ(log.messages(), want);
  auto reqs = toComments(server);
  ASSERT_EQ(reqs.size(), 2u) << "the working state is not posted as a second comment";
  EXPECT_EQ(reqs[1].Method, "POST");
  EXPECT_EQ(reqs[1].Target, "/api/v1/repos/acme/widgets/issues/12/comments");
  EXPECT_EQ(bodyText(reqs[1]), trackingCommentText(kIntro, failed("claude: exit status 1")));
  EXPECT_TRUE(kept.empty());
}

// The order of the phases must hold after a state was sent, too, not just among states still
// waiting: here the queue is empty each time, and the handle has to remember that working was
// reached.
TEST(FeedbackTracking, AQueuedStateAfterTheWorkingOneWasSentEditsNothing) {
  FakeGitea server;
  ASSERT_TRUE(server.ok()) << server.error();
  LogCapture log;
  {
    Feedback fb(fastApi(server), tracking());
    auto t = fb.tracking("acme/widgets", 12, kIntro);
    fb.track(t, trackingState(TrackingPhase::Queued, 1));
    fb.drain();
    fb.track(t, trackingState(TrackingPhase::Working));
    fb.drain();
    // The intake's queued state, late: a free worker started the job first.
    fb.track(t, trackingState(TrackingPhase::Queued, 0));
    fb.drain();
  }
  const std::vector<std::string> want = {
      "[feedback] tracking comment on acme/widgets#12: 201",
      "[feedback] tracking comment 1000 on acme/widgets#12: working: 200",
  };
  EXPECT_EQ(log.messages(), want);
  // One POST for the queued state and one PATCH for the working one; the late state adds none.
  EXPECT_EQ(toComments(server).size(), 2u);
  EXPECT_TRUE(server.comment(1000)->starts_with("\U0001f527 Working since ")) << *server.comment(1000);
}
