#include "prompt.h"

#include <gtest/gtest.h>

#include "support.h"

namespace {

Job issueJob() {
  Job job;
  job.EventType = "issues";
  job.Event.Action = "opened";
  job.Event.Sender.Login = "alice";
  job.Event.Repository.FullName = "acme/api";
  job.Event.Repository.DefaultBranch = "main";
  job.Trigger.Reason = "mention";
  job.Trigger.Source = "issue";
  job.Trigger.Number = 7;
  job.Trigger.HTMLURL = "https://gitea.example/acme/api/issues/7";
  job.Trigger.Body = "\n\n  \t@vorna the README still says `make all`.\n\nPlease fix it.  \n \n";
  return job;
}

Job pullRequestJob() {
  Job job;
  job.EventType = "pull_request";
  job.Event.Action = "review_requested";
  job.Event.Sender.Username = "bob";  // no login: the user name is shown
  job.Event.Repository.FullName = "acme/web";
  job.Event.Repository.DefaultBranch = "develop";
  job.Trigger.Reason = "review_requested";
  job.Trigger.Source = "pull_request";
  job.Trigger.Number = 12;
  job.Trigger.IsPR = true;
  job.Trigger.BranchHint = "fix-x";
  job.Trigger.HTMLURL = "https://gitea.example/acme/web/pulls/12";
  job.Trigger.Body = "Fixes the header layout.";
  return job;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    n++;
  return n;
}

const char kBranchBullet[] = "has been checked out for you";

}  // namespace

TEST(Prompt, goldenIssue) {
  EXPECT_EQ(buildPrompt(issueJob(), "/tmp/vorna-1234/repo"),
            testing_support::readFile(VORNA_FIXTURES_DIR "/prompt/issue.md"));
}

TEST(Prompt, goldenPullRequest) {
  EXPECT_EQ(buildPrompt(pullRequestJob(), "/srv/ws/vorna-99/repo"),
            testing_support::readFile(VORNA_FIXTURES_DIR "/prompt/pull_request.md"));
}

TEST(Prompt, itemNamingAndBranchBullet) {
  struct Case {
    const char* label;
    bool isPR;
    std::int64_t number;
    const char* branchHint;
    std::string what;
    bool branchBullet;
  };
  const Case cases[] = {
      {"issue", false, 7, "", "issue #7", false},
      {"pull request with head branch", true, 12, "fix-x", "pull request #12", true},
      {"comment on a pull request", true, 5, "", "pull request #5", false},
      {"no number", false, 0, "", "this event", false},
      {"a hint without a pull request", false, 3, "fix-x", "issue #3", false},
  };
  for (const Case& c : cases) {
    Job job = issueJob();
    job.Trigger.IsPR = c.isPR;
    job.Trigger.Number = c.number;
    job.Trigger.BranchHint = c.branchHint;
    EXPECT_EQ(describeItem(job.Trigger), c.what) << c.label;
    std::string prompt = buildPrompt(job, "/w");
    // Why you woke, the comment of step 2 and the comment of step 3(f).
    EXPECT_EQ(count(prompt, c.what), 3u) << c.label;
    EXPECT_NE(prompt.find("- Why you woke: mention on " + c.what + "\n"), std::string::npos) << c.label;
    EXPECT_NE(prompt.find("\"Closes #" + std::to_string(c.number) + "\""), std::string::npos) << c.label;
    EXPECT_EQ(count(prompt, kBranchBullet), c.branchBullet ? 1u : 0u) << c.label;
  }
}

TEST(Prompt, aHeadBranchThatCouldNotBeCheckedOutIsNotSaidToBe) {
  const std::string clone = "- The repository is cloned at your current working directory: `/w`.";
  struct Case {
    const char* label;
    Job job;
    HeadBranch head;
    std::string after;  // what follows the clone's bullet
  };
  const Case cases[] = {
      {"checked out", pullRequestJob(), HeadBranch::CheckedOut,
       "\n- The PR head branch `fix-x` has been checked out for you (instead of the default branch).\n"},
      {"not checked out", pullRequestJob(), HeadBranch::NotCheckedOut,
       "\n- The PR head branch `fix-x` could not be checked out: the clone is on the default branch `develop`.\n"},
      // Nothing was to be checked out, so nothing could fail.
      {"issue", issueJob(), HeadBranch::NotCheckedOut, "\n- Your SSH key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string prompt = buildPrompt(c.job, "/w", c.head);
    EXPECT_NE(prompt.find(clone + c.after), std::string::npos) << prompt;
    EXPECT_EQ(count(prompt, "PR head branch"), c.job.Trigger.IsPR ? 1u : 0u);
  }
}

TEST(Prompt, bodyIsInsertedTrimmedButOtherwiseUnchanged) {
  Job job = issueJob();
  const std::string body = "See this:\n```\n{} $(rm -rf /) \\n %s\n```\nthanks";
  job.Trigger.Body = " \u3000\n" + body + "\n\u00a0\t";
  std::string prompt = buildPrompt(job, "/w");
  EXPECT_NE(prompt.find("## Triggering content\n```\n" + body + "\n```\n\n# Working environment\n"),
            std::string::npos)
      << prompt;
}
