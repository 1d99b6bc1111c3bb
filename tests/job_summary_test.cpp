#include "journal/job_summary.h"

#include <gtest/gtest.h>

#include "webhook/triggers.h"

namespace {

Job decided(const std::string& eventType, const std::string& body) {
  Result<Decision> d = decideTrigger(eventType, body);
  EXPECT_TRUE(d.ok() && d->trigger) << body;
  if (!d.ok() || !d->trigger) return Job{};
  return Job{eventType, d->event, *d->trigger};
}

}  // namespace

// A comment's summons shows the item it is on, not the comment.
TEST(JobSummary, ShowsTheItemRatherThanTheComment) {
  const Job job = decided(
      "issue_comment",
      R"({"action":"created","issue":{"number":12,"title":"Flaky test","body":"",)"
      R"("html_url":"https://git.example.test/acme/api/issues/12","user":{"login":"carol"}},)"
      R"("comment":{"id":77,"body":"@vorna fix it","html_url":"https://git.example.test/acme/api/issues/12#c77",)"
      R"("user":{"login":"dave"}},"repository":{"full_name":"acme/api"},"sender":{"login":"dave"}})");
  const JobSummary s = summarizeJob(job);
  EXPECT_EQ(s.Repo, "acme/api");
  EXPECT_EQ(s.Number, 12);
  EXPECT_EQ(s.Title, "Flaky test");
  EXPECT_EQ(s.HTMLURL, "https://git.example.test/acme/api/issues/12");
  EXPECT_EQ(s.Summoner, "dave");
  EXPECT_EQ(s.Reason, job.Trigger.Reason);
  EXPECT_EQ(s.Branch, "");
}

TEST(JobSummary, APullRequestBringsItsHeadBranch) {
  const Job job = decided(
      "pull_request",
      R"({"action":"opened","number":7,"pull_request":{"number":7,"title":"Pin libfoo","body":"@vorna review",)"
      R"("html_url":"https://git.example.test/acme/api/pulls/7","user":{"login":"bob"},)"
      R"("head":{"ref":"feature-x","sha":"abc"},"base":{"ref":"main"}},)"
      R"("repository":{"full_name":"acme/api"},"sender":{"login":"bob"}})");
  const JobSummary s = summarizeJob(job);
  EXPECT_EQ(s.Number, 7);
  EXPECT_EQ(s.Title, "Pin libfoo");
  EXPECT_EQ(s.Branch, "feature-x");
  EXPECT_EQ(s.HTMLURL, "https://git.example.test/acme/api/pulls/7");
}
