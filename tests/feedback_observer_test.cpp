// Failed jobs to failure comments, through the real workers and runJob with a
// faked git and agent, and the real feedback against the fake Gitea.
#include "feedback/feedback_observer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "child_process.h"
#include "fake_gitea.h"
#include "support.h"

using namespace testing_support;

namespace {

// A clone of a repository named "missing" fails the way git's does, naming
// the target directory; any other clone works. The agent succeeds.
class FakeGit : public JobRunner {
 public:
  // The runner's own lines are dropped, so the lines the test waits for in the LogCapture do not
  // come through here.
  void log(std::string_view) override {}
  // Every command is taken for a clone: args[1] is the URL and args[2] the target directory, and
  // at() throws on a shorter list. The program's name is not looked at.
  Status shell(const std::string&, const std::string&, const std::vector<std::string>& args,
               const CommandScope&) override {
    if (args.at(1).find("missing") == std::string::npos) {
      // A clone that works leaves its target directory behind, so this one does too.
      std::filesystem::create_directories(args.at(2));
      return okStatus();
    }
    // The target path stands in the message twice, once in the command and once in git's own line,
    // so the test can see that both places are hidden.
    return makeError("git clone " + args.at(1) + " " + args.at(2) +
                     ": exit status 128\nfatal: could not create work tree dir '" + args.at(2) +
                     "': Permission denied");
  }
  // Stands for the agent: a clean exit with code 0, with no process started and no output.
  ProcessOutcome run(const SpawnOptions&, Deadline) override {
    ProcessOutcome o;
    o.exited = true;
    o.exitCode = 0;
    return o;
  }
};

// The number tells the jobs apart in the log and in the request targets, and sshURL picks the
// outcome: "missing" in it fails the clone, an empty one fails before any clone, another one
// succeeds.
Job job(std::int64_t number, const std::string& sshURL) {
  Job j;
  j.EventType = "issues";
  j.Event.Repository.FullName = "acme/api";
  j.Event.Repository.SSHURL = sshURL;
  j.Trigger.Reason = "mention";
  j.Trigger.Number = number;
  return j;
}

// Gives the body of the first request to the item's comments, or "" if there was none, so an empty
// result serves as the check that nothing was posted.
std::string commentOn(const std::vector<RecordedRequest>& reqs, std::int64_t number) {
  for (const auto& r : reqs)
    if (r.Target == "/api/v1/repos/acme/api/issues/" + std::to_string(number) + "/comments")
      return std::string(r.json().at("body").as_string());
  return "";
}

}  // namespace

// Three jobs on two workers: number 1 fails in the clone, number 2 succeeds, number 3 fails for
// want of a URL. Only 1 and 3 may lead to a request.
TEST(FeedbackObserver, FailedJobsGetACommentThatHidesTheWorkspace) {
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  ASSERT_TRUE(initGiteaApi().ok());
  GiteaApiOptions api;
  api.BaseURL = gitea.url();
  api.Token = "t0k";
  TempDir root;
  LogCapture log;
  Config cfg;
  cfg.WorkspaceRoot = root.path;
  cfg.JobTimeout = std::chrono::minutes(1);
  cfg.WorkerCount = 2;
  JobQueue queue;
  Feedback feedback{GiteaApi(api)};
  // Declared before the workers, which hold a pointer to it, so it outlives them. It gets the same
  // root the workers get through cfg.
  FeedbackObserver failures(feedback, cfg.WorkspaceRoot);
  {
    Workers workers(cfg, queue, {&failures},
                    [](const Job&, std::string, ChildSet&) -> std::unique_ptr<JobRunner> {
                      return std::make_unique<FakeGit>();
                    });
    ASSERT_TRUE(queue.enqueue(job(1, "ssh://git.example.test/acme/missing.git")));
    ASSERT_TRUE(queue.enqueue(job(2, "ssh://git.example.test/acme/api.git")));
    ASSERT_TRUE(queue.enqueue(job(3, "")));
    // The jobs end on worker threads, in no fixed order, so the log is polled instead of expecting
    // the lines in sequence.
    ASSERT_TRUE(e2e::waitUntil([&] { return log.has("acme/api#3] FAILED after ") && log.has("#2] done in"); },
                               std::chrono::seconds(20)));
    // Stopped before the drain below: a job still running could hand in a comment after the queue
    // was found empty.
    workers.stop();
  }
  feedback.drain();
  auto reqs = gitea.requests();
  ASSERT_EQ(reqs.size(), 2u) << "one comment per failed job, none for the one that succeeded";
  EXPECT_EQ(commentOn(reqs, 2), "");

  const std::string clone = commentOn(reqs, 1);
  EXPECT_NE(clone.find(
                "clone: git clone ssh://git.example.test/acme/missing.git <workspace>/repo: exit status 128\n"
                "fatal: could not create work tree dir '<workspace>/repo': Permission denied\n"),
            std::string::npos)
      << clone;
  EXPECT_EQ(clone.find(root.path), std::string::npos) << clone;
  // The workspace's own directory name must be gone as well; replacing just the root would leave
  // "/vorna-" in the text.
  EXPECT_EQ(clone.find("/vorna-"), std::string::npos) << clone;

  const std::string noURL = commentOn(reqs, 3);
  // The line feeds on both sides make the message a line of its own in the comment.
  EXPECT_NE(noURL.find("\nrepository has no ssh_url; cannot clone\n"), std::string::npos) << noURL;
}

// The tracking comment's end from the outcome as the workers hand it over,
// with an agent's report made by hand.
TEST(FeedbackObserver, TheTrackingCommentEndsWithTheOutcomeAndTheAgentsReport) {
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  ASSERT_TRUE(initGiteaApi().ok());
  GiteaApiOptions api;
  api.BaseURL = gitea.url();
  api.Token = "t0k";
  LogCapture log;
  FeedbackOptions opts;
  // Without this, tracking() gives a null handle and there is no comment to edit.
  opts.Tracking = true;
  Feedback feedback{GiteaApi(api), opts};
  FeedbackObserver observer(feedback, "/ws", std::chrono::minutes(20));

  AgentReport report;
  report.turns = 23;
  report.costUsd = 0.83;
  report.finalMessage = "Opened a pull request for the fix.";
  struct Case {
    JobOutcome outcome;
    std::string first;     // the end state's first line
    std::string contains;  // and what it must show
  };
  // 252 seconds are 4 * 60 + 12, shown as 4m12s. Likewise 185 gives 3m5s and 62 gives 1m2s below.
  JobOutcome done = makeOutcome(JobEnd::Done, "", std::chrono::seconds(252));
  done.report = report;
  JobOutcome failed =
      makeOutcome(JobEnd::Failed, "claude: exit status 1 in /ws/vorna-9", std::chrono::seconds(185));
  // The failure text holds this same path, which is to appear as <workspace> in the comment.
  failed.workspace = "/ws/vorna-9";
  failed.report = report;
  // The interrupted outcome carries no report, so its first line has neither turns nor cost.
  const Case cases[] = {
      {done, "\u2705 Finished in 4m12s \u00b7 23 turns \u00b7 $0.83",
       "The agent's final message:\n\n```\nOpened a pull request for the fix.\n```\n"},
      {failed, "\u274c Failed after 3m5s \u00b7 23 turns \u00b7 $0.83",
       "\n```\nclaude: exit status 1 in <workspace>\n```\n"},
      {makeOutcome(JobEnd::Interrupted, "claude: signal: terminated", std::chrono::seconds(62)),
       "\u26a0\ufe0f Interrupted after 1m2s: the service stopped. Summon vorna again to retry.",
       "Summoned by alice"},
  };
  std::int64_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The empty URL does no harm here: the job is not run, just handed to the observer.
    Job j = job(++number, "");
    j.Event.Sender.Login = "alice";
    j.Tracking = feedback.tracking("acme/api", number, trackingIntro(j));
    ASSERT_NE(j.Tracking, nullptr);
    feedback.acknowledge("acme/api", number, 0, j.Tracking, 0);
    // Drained after each step, because states that pile up are merged into the newest. Without the
    // drains the comment could be made in its end state, and the working edit checked below would
    // be missing.
    feedback.drain();
    observer.jobStarted(j);
    feedback.drain();
    observer.jobFinished(j, c.outcome);
    feedback.drain();
    // The fake numbers comments from 1000 and each case makes one, so case 1 has 1000 and case 3
    // has 1002.
    const std::int64_t id = 999 + number;
    const std::string text = gitea.comment(id).value_or("");
    // With no line feed find() gives npos and substr takes the whole text, so a comment of one
    // line is compared too.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_TRUE(log.has("[feedback] tracking comment " + std::to_string(id) + " on acme/api#" +
                        std::to_string(number) + ": working: 200"));
  }
  // Everything went to the three comments: no failure or interrupted comment.
  std::size_t posted = 0;
  // Edits are PATCH requests and reactions end in "/reactions", so this counts new comments alone.
  for (const auto& r : gitea.requests())
    if (r.Method == "POST" && r.Target.ends_with("/comments")) posted++;
  EXPECT_EQ(posted, 3u);
}
