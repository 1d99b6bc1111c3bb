// Failed jobs to failure comments, through the real workers and runJob with a
// faked git and agent, and the real feedback against the fake Gitea.
#include "feedback_observer.h"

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
  void log(std::string_view) override {}
  Status shell(const std::string&, const std::string&, const std::vector<std::string>& args) override {
    if (args.at(1).find("missing") == std::string::npos) {
      std::filesystem::create_directories(args.at(2));
      return okStatus();
    }
    return makeError("git clone " + args.at(1) + " " + args.at(2) +
                     ": exit status 128\nfatal: could not create work tree dir '" + args.at(2) +
                     "': Permission denied");
  }
  ProcessOutcome run(const SpawnOptions&, Deadline) override {
    ProcessOutcome o;
    o.exited = true;
    o.exitCode = 0;
    return o;
  }
};

Job job(std::int64_t number, const std::string& sshURL) {
  Job j;
  j.EventType = "issues";
  j.Event.Repository.FullName = "acme/api";
  j.Event.Repository.SSHURL = sshURL;
  j.Trigger.Reason = "mention";
  j.Trigger.Number = number;
  return j;
}

std::string commentOn(const std::vector<RecordedRequest>& reqs, std::int64_t number) {
  for (const auto& r : reqs)
    if (r.Target == "/api/v1/repos/acme/api/issues/" + std::to_string(number) + "/comments")
      return std::string(r.json().at("body").as_string());
  return "";
}

}  // namespace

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
  FeedbackObserver failures(feedback, cfg.WorkspaceRoot);
  {
    Workers workers(cfg, queue, {&failures},
                    [](const Job&, std::string, ChildSet&) -> std::unique_ptr<JobRunner> {
                      return std::make_unique<FakeGit>();
                    });
    ASSERT_TRUE(queue.Enqueue(job(1, "ssh://git.example.test/acme/missing.git")));
    ASSERT_TRUE(queue.Enqueue(job(2, "ssh://git.example.test/acme/api.git")));
    ASSERT_TRUE(queue.Enqueue(job(3, "")));
    ASSERT_TRUE(e2e::waitUntil([&] { return log.has("acme/api#3] FAILED after ") && log.has("#2] done in"); },
                               std::chrono::seconds(20)));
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
  EXPECT_EQ(clone.find("/vorna-"), std::string::npos) << clone;

  const std::string noURL = commentOn(reqs, 3);
  EXPECT_NE(noURL.find("\nrepository has no ssh_url; cannot clone\n"), std::string::npos) << noURL;
}
