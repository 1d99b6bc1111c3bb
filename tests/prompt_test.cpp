#include "jobs/prompt.h"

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
  EXPECT_EQ(buildPrompt(issueJob(), "/tmp/vorna-1234/repo", HeadBranch::CheckedOut),
            testing_support::readFile(VORNA_FIXTURES_DIR "/prompt/issue.md"));
}

TEST(Prompt, goldenPullRequest) {
  EXPECT_EQ(buildPrompt(pullRequestJob(), "/srv/ws/vorna-99/repo", HeadBranch::CheckedOut),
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
    std::string prompt = buildPrompt(job, "/w", HeadBranch::CheckedOut);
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
       "\n- The PR head branch `fix-x` could not be checked out: the clone is on the default branch "
       "`develop`.\n"},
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
  std::string prompt = buildPrompt(job, "/w", HeadBranch::CheckedOut);
  EXPECT_NE(prompt.find("## Triggering content\n```\n" + body + "\n```\n\n# Working environment\n"),
            std::string::npos)
      << prompt;
}

namespace {

// The prompt from "# Constraints" to its end.
std::string constraintsBlock(const std::string& prompt) {
  size_t at = prompt.rfind("\n# Constraints\n");
  return at == std::string::npos ? "" : prompt.substr(at);
}

const char kCut[] = "[The rest of this text was cut: it is too long for this prompt.]";

}  // namespace

TEST(Prompt, nulBecomesReplacementCharacter) {
  Job job = issueJob();
  job.Trigger.Body = std::string("@vorna look\0here", 16);
  job.Event.Sender.Login = std::string("al\0ice", 6);
  const std::string prompt = buildPrompt(job, "/w", HeadBranch::CheckedOut);
  EXPECT_EQ(prompt.find('\0'), std::string::npos);
  EXPECT_NE(prompt.find("```\n@vorna look\uFFFDhere\n```\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- Triggered by: @al\uFFFDice\n"), std::string::npos) << prompt;
  EXPECT_EQ(constraintsBlock(prompt),
            constraintsBlock(buildPrompt(issueJob(), "/w", HeadBranch::CheckedOut)));
}

TEST(Prompt, longTextIsCutAtACharacterToFitOneArgument) {
  Job job = issueJob();
  // 200 KB of one-, two-, three- and four-byte characters.
  std::string body = "@vorna ";
  while (body.size() < 200 * 1024) body += "Z\u00fcrich \u20ac \U0001F600 ";
  job.Trigger.Body = body;
  const std::string prompt = buildPrompt(job, "/tmp/vorna-1234/repo", HeadBranch::CheckedOut);
  EXPECT_LT(prompt.size(), kMaxArgumentBytes);
  EXPECT_GE(prompt.size(), kMaxArgumentBytes - 4);  // no more cut than a character's bytes
  EXPECT_EQ(constraintsBlock(prompt),
            constraintsBlock(buildPrompt(issueJob(), "/tmp/vorna-1234/repo", HeadBranch::CheckedOut)));

  const std::string start = "## Triggering content\n```\n";
  const std::string end =
      "\n" + std::string(kCut) + " Read it whole at " + issueJob().Trigger.HTMLURL + "\n```\n";
  const size_t from = prompt.find(start), to = prompt.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos) << prompt.substr(prompt.size() - 2000);
  const std::string kept = prompt.substr(from + start.size(), to - from - start.size());
  EXPECT_EQ(body.compare(0, kept.size(), kept), 0);
  ASSERT_LT(kept.size(), body.size());
  EXPECT_NE(static_cast<unsigned char>(body[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
}

TEST(Prompt, cutOnlyWhenTheArgumentWouldBeTooLong) {
  Job job = issueJob();
  job.Trigger.Body = "x";
  const size_t others = buildPrompt(job, "/w", HeadBranch::CheckedOut).size() - 1;
  struct Case {
    size_t bodyBytes;
    bool cut;
  };
  // The largest argument is one byte short of the limit: the NUL ends it.
  const Case cases[] = {{kMaxArgumentBytes - 1 - others, false}, {kMaxArgumentBytes - others, true}};
  for (const Case& c : cases) {
    job.Trigger.Body = std::string(c.bodyBytes, 'x');
    const std::string prompt = buildPrompt(job, "/w", HeadBranch::CheckedOut);
    EXPECT_LT(prompt.size(), kMaxArgumentBytes) << c.bodyBytes;
    EXPECT_EQ(prompt.find(kCut) != std::string::npos, c.cut) << c.bodyBytes;
  }
  job.Trigger.HTMLURL = "";
  job.Trigger.Body = std::string(kMaxArgumentBytes, 'x');
  EXPECT_NE(buildPrompt(job, "/w", HeadBranch::CheckedOut)
                .find(std::string(kCut) + " The event gave no link to it.\n```\n"),
            std::string::npos);
}
