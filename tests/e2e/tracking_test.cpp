// The tracking comment through the real binary: one comment per accepted
// summons, made at acceptance and edited as the job waits, works and ends,
// against the fake Gitea (which answers edits as Gitea does), a real sshd,
// the fake agent and, for restarts, the real journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"
#include "delivery.h"
#include "fake_agent.h"
#include "fake_gitea.h"
#include "git_server.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kSecret = "e2e-tracking-secret";
constexpr std::chrono::seconds kWait{60};

// One call to Gitea about comments: the method, and the item (POST) or comment (PATCH) it names.
struct CommentCall {
  std::string method;
  std::string target;
  std::string body;
};

class TrackingE2E : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(gitea.ok()) << gitea.error();
  }

  void TearDown() override {
    for (const auto& run : agent.runs())
      if (!run.done) writeFile(run.dir + "/release", "");
  }

  void start(const std::string& mode, std::map<std::string, std::string> extra = {}) {
    port = freePort();
    std::map<std::string, std::string> env = serviceEnv(mode, kSecret, port, ws.path + "/root");
    env["VORNA_GITEA_URL"] = gitea.url();
    env["VORNA_GITEA_TOKEN"] = "e2e-tracking-t0ken";
    env["VORNA_JOB_TIMEOUT"] = "90s";
    for (auto& [k, v] : extra) env[k] = v;
    bot = std::make_unique<BotProcess>(env);
    ASSERT_TRUE(bot->waitForLog("vorna-bot listening on")) << bot->log();
  }

  int summon(int number) {
    return e2e::deliverSigned(
        port, kSecret, "issue_comment",
        e2e::issueCommentDelivery(git.repoURL("acme/api"), number, "@vorna please look"));
  }

  bool waitLog(const std::string& needle, std::chrono::seconds t = kWait) {
    return bot->waitForLog(needle, t);
  }

  // The id of item #n's tracking comment, as the log's edit lines name it (0: none yet).
  std::int64_t commentOf(int n) const {
    std::smatch m;
    const std::string log = bot->log();
    if (!std::regex_search(
            log, m,
            std::regex(R"(\[feedback\] tracking comment (\d+) on acme/api#)" + std::to_string(n) + ":")))
      return 0;
    return std::stoll(m[1]);
  }

  // The calls that made item #n's comments, and the edits of comment `id`, in order.
  std::vector<CommentCall> callsFor(int n, std::int64_t id) const {
    std::vector<CommentCall> out;
    for (const auto& r : gitea.requests()) {
      const bool made = r.Method == "POST" &&
                        r.Target == "/api/v1/repos/acme/api/issues/" + std::to_string(n) + "/comments";
      const bool edited = r.Method == "PATCH" && id != 0 &&
                          r.Target == "/api/v1/repos/acme/api/issues/comments/" + std::to_string(id);
      if (made || edited) out.push_back({r.Method, r.Target, std::string(r.json().at("body").as_string())});
    }
    return out;
  }

  void release(std::size_t run) { writeFile(agent.runs().at(run).dir + "/release", ""); }

  FakeGitea gitea;
  int port = 0;
  std::unique_ptr<BotProcess> bot;  // last: stopped before what it talks to
};

const std::string kIntro = "\n\nSummoned by alice with a mention\n";

}  // namespace

TEST_F(TrackingE2E, ASummonsBehindAnotherShowsItsPlaceThenWorkingThenFinished) {
  start("wait-release");
  ASSERT_EQ(summon(1), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#1: 201\n")) << bot->log();
  ASSERT_EQ(summon(2), 202);
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#2: 201\n")) << bot->log();
  // Made while #1 runs: one job ahead of it.
  auto calls = callsFor(2, 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "\u23f3 Queued (1 ahead)" + kIntro);

  release(0);
  ASSERT_TRUE(agent.waitForRuns(2)) << bot->log();
  ASSERT_TRUE(waitLog("on acme/api#2: working: 200\n")) << bot->log();
  const std::int64_t id = commentOf(2);
  ASSERT_NE(id, 0) << bot->log();
  calls = callsFor(2, id);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      calls[1].body,
      std::regex("\U0001f527 Working since \\d\\d:\\d\\d UTC \\(time limit 1m30s\\)" + kIntro)))
      << calls[1].body;

  release(1);
  ASSERT_TRUE(
      waitLog("[feedback] tracking comment " + std::to_string(id) + " on acme/api#2: finished: 200\n"))
      << bot->log();
  calls = callsFor(2, id);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "PATCH");
  EXPECT_EQ(calls[2].method, "PATCH");
  EXPECT_TRUE(std::regex_match(calls[2].body, std::regex("\u2705 Finished in \\d+(ms|s)" + kIntro)))
      << calls[2].body;
  EXPECT_EQ(gitea.comment(id), calls[2].body);
  // The first job was never behind anyone (or had started by the time its
  // comment was made); both kept their reaction.
  ASSERT_TRUE(waitLog("on acme/api#1: finished: 200\n")) << bot->log();
  const std::int64_t first = commentOf(1);
  ASSERT_NE(first, 0);
  const std::string made = callsFor(1, first).at(0).body;
  EXPECT_TRUE(made == "\u23f3 Queued" + kIntro || made.starts_with("\U0001f527 Working since ")) << made;
  EXPECT_EQ(occurrences(bot->log(), "[feedback] reaction eyes on acme/api#"), 2u) << bot->log();
}

TEST_F(TrackingE2E, AFailingAgentEndsItsCommentFailedWithNoSecondComment) {
  start("fail");
  ASSERT_EQ(summon(12), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after")) << bot->log();
  ASSERT_TRUE(waitLog("on acme/api#12: failed: 200\n")) << bot->log();
  const std::int64_t id = commentOf(12);
  const auto calls = callsFor(12, id);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const CommentCall& c) { return c.method == "POST"; }), 1);
  const std::string& end = calls.back().body;
  EXPECT_TRUE(std::regex_search(end, std::regex("^\u274c Failed after \\d+(ms|s)\n"))) << end;
  EXPECT_NE(
      end.find(kIntro + "\n```\nclaude: exit status 1\n```\n\nThe operator of this vorna-bot can find the "
                        "details in its service log. Summoning vorna again retries the job.\n"),
      std::string::npos)
      << end;
  EXPECT_EQ(bot->log().find("failure comment"), std::string::npos) << bot->log();
}

TEST_F(TrackingE2E, AStopDuringAJobEditsItsCommentInterrupted) {
  start("wait-release");
  ASSERT_EQ(summon(5), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#5: 201\n")) << bot->log();
  ASSERT_EQ(::kill(bot->pid(), SIGTERM), 0);
  ASSERT_EQ(bot->waitExit(30s), 0) << bot->log();
  const std::string log = bot->log();
  const std::int64_t id = commentOf(5);
  // Edited before the service exited.
  EXPECT_NE(log.find("stopping on SIGTERM: 1 running job interrupted"), std::string::npos) << log;
  EXPECT_NE(
      log.find("[feedback] tracking comment " + std::to_string(id) + " on acme/api#5: interrupted: 200\n"),
      std::string::npos)
      << log;
  const auto calls = callsFor(5, id);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const CommentCall& c) { return c.method == "POST"; }), 1);
  EXPECT_TRUE(
      std::regex_match(calls.back().body,
                       std::regex("\u26a0\ufe0f Interrupted after \\d+(ms|s): the service stopped\\. Summon "
                                  "vorna again to retry\\." +
                                  kIntro)))
      << calls.back().body;
  EXPECT_EQ(log.find("interrupted comment"), std::string::npos) << log;
}

TEST_F(TrackingE2E, AfterARestartTheJobsEditTheirOwnComments) {
  const std::map<std::string, std::string> journal = {{"VORNA_STATE_DIR", ws.path + "/state"}};
  start("wait-release", journal);
  ASSERT_EQ(summon(1), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#1: 201\n")) << bot->log();
  ASSERT_EQ(summon(2), 202);
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#2: 201\n")) << bot->log();
  ASSERT_EQ(summon(3), 202);
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#3: 201\n")) << bot->log();
  // The fake numbers comments from 1000 on, in the order they are made.
  const std::int64_t first = 1000, second = 1001, third = 1002;
  ASSERT_TRUE(gitea.comment(third).has_value());
  const std::size_t before = gitea.requests().size();
  ASSERT_EQ(::kill(bot->pid(), SIGKILL), 0);
  ASSERT_TRUE(bot->waitExit());

  // #2 starts at once on the one worker, so its queued-again state may be
  // replaced by working before it is sent (only a comment's newest state is);
  // #3 is held behind it, so its queued-again edit must arrive.
  start("wait-release", journal);
  ASSERT_TRUE(
      waitLog("[feedback] tracking comment " + std::to_string(first) + " on acme/api#1: interrupted: 200\n"))
      << bot->log();
  ASSERT_TRUE(
      waitLog("[feedback] tracking comment " + std::to_string(third) + " on acme/api#3: queued-again: 200\n"))
      << bot->log();
  ASSERT_TRUE(agent.waitForRuns(2)) << bot->log();
  release(1);
  ASSERT_TRUE(waitLog("[job acme/api#2] done in")) << bot->log();
  ASSERT_TRUE(agent.waitForRuns(3)) << bot->log();
  release(2);
  ASSERT_TRUE(waitLog("[job acme/api#3] done in")) << bot->log();
  ASSERT_TRUE(waitLog("on acme/api#2: finished: 200\n")) << bot->log();
  ASSERT_TRUE(waitLog("on acme/api#3: finished: 200\n")) << bot->log();
  EXPECT_EQ(commentOf(2), second);
  EXPECT_EQ(commentOf(3), third);
  // No comment was made after the restart: the same three were edited.
  const std::vector<RecordedRequest> all = gitea.requests();
  const std::vector<RecordedRequest> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  for (const auto& r : after) EXPECT_NE(r.Method, "POST") << r.Target;
  EXPECT_EQ(gitea.comment(first),
            "\u26a0\ufe0f Interrupted: the service stopped. Summon vorna again to retry." + kIntro);
  const auto calls2 = callsFor(2, second);
  ASSERT_GE(calls2.size(), 2u);
  EXPECT_TRUE(calls2.back().body.starts_with("\u2705 Finished in ")) << calls2.back().body;
  const auto calls3 = callsFor(3, third);
  const auto queuedAgain = std::find_if(calls3.begin(), calls3.end(), [](const CommentCall& c) {
    return c.body == "\u23f3 Queued again after a restart (1 ahead)" + kIntro;
  });
  EXPECT_NE(queuedAgain, calls3.end());
  EXPECT_TRUE(calls3.back().body.starts_with("\u2705 Finished in ")) << calls3.back().body;
  EXPECT_EQ(bot->log().find("interrupted comment"), std::string::npos) << bot->log();
}

TEST_F(TrackingE2E, ADeletedCommentIsOneWarningAndNotMadeAgain) {
  start("wait-release");
  ASSERT_EQ(summon(1), 202);
  ASSERT_TRUE(agent.waitForRuns(1)) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#1: 201\n")) << bot->log();
  ASSERT_EQ(summon(2), 202);
  ASSERT_TRUE(waitLog("[feedback] tracking comment on acme/api#2: 201\n")) << bot->log();
  // The fake numbers comments from 1000 on: #2's is the second.
  const std::int64_t id = 1001;
  ASSERT_TRUE(gitea.comment(id).has_value());
  gitea.deleteComment(id);
  release(0);
  ASSERT_TRUE(agent.waitForRuns(2)) << bot->log();
  const std::string warning = "warning: [feedback] tracking comment " + std::to_string(id) +
                              " on acme/api#2: working: 404 \"The target couldn't be found.\"\n";
  ASSERT_TRUE(waitLog(warning)) << bot->log();
  release(1);
  ASSERT_TRUE(waitLog("[job acme/api#2] done in")) << bot->log();
  // The end is not sent either, and nothing is made again.
  ASSERT_TRUE(waitLog("on acme/api#1: finished: 200\n")) << bot->log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(occurrences(bot->log(), "on acme/api#2: "), 2u) << bot->log();  // made, 404
  EXPECT_EQ(occurrences(bot->log(), warning), 1u);
  const auto calls = callsFor(2, id);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[1].method, "PATCH");
}

TEST_F(TrackingE2E, WhenGiteaIsDownAtAcceptanceTheFailureIsANewComment) {
  // The comment's creation is held until the job has failed, then refused twice.
  int refused = 0;
  gitea.setOverride([&](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.Method != "POST" || r.Target != "/api/v1/repos/acme/api/issues/12/comments" || refused >= 2)
      return std::nullopt;
    return ++refused == 1 ? FakeAnswer::hang(503) : FakeAnswer{503, "{}"};
  });
  start("fail");
  ASSERT_EQ(summon(12), 202);
  ASSERT_TRUE(waitLog("[job acme/api#12] FAILED after")) << bot->log();
  // The held creation has arrived; the token check and the reaction may wait
  // behind it, as the calls are made one at a time.
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        for (const auto& r : gitea.requests())
          if (r.Method == "POST" && r.Target == "/api/v1/repos/acme/api/issues/12/comments") return true;
        return false;
      },
      20s));
  gitea.release();
  ASSERT_TRUE(waitLog("warning: [feedback] tracking comment on acme/api#12: 503 (tried twice)\n"))
      << bot->log();
  ASSERT_TRUE(waitLog("[feedback] failure comment on acme/api#12: 201\n")) << bot->log();
  const auto calls = callsFor(12, 0);
  ASSERT_EQ(calls.size(), 3u);
  // Made with the newest state: queued, or working when the job started first.
  EXPECT_TRUE(calls[0].body.starts_with("\u23f3 Queued\n") ||
              calls[0].body.starts_with("\U0001f527 Working since "))
      << calls[0].body;
  EXPECT_TRUE(std::regex_search(calls[2].body, std::regex("^\u274c Failed after \\d+(ms|s)\n")))
      << calls[2].body;
  EXPECT_NE(calls[2].body.find("\n```\nclaude: exit status 1\n```\n"), std::string::npos) << calls[2].body;
  EXPECT_EQ(bot->log().find("PATCH"), std::string::npos);
  for (const auto& r : gitea.requests()) EXPECT_NE(r.Method, "PATCH") << r.Target;
}

TEST_F(TrackingE2E, SwitchedOffTheJobGetsNoTrackingComment) {
  start("ok", {{"VORNA_PROGRESS_COMMENT", "false"}});
  ASSERT_EQ(summon(3), 202);
  ASSERT_TRUE(waitLog("[job acme/api#3] done in")) << bot->log();
  ASSERT_TRUE(waitLog("[feedback] reaction eyes on acme/api#3 comment 1: 201\n")) << bot->log();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(callsFor(3, 0).empty());
  EXPECT_EQ(bot->log().find("tracking comment"), std::string::npos) << bot->log();
}
