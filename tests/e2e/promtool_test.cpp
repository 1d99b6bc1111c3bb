// Prometheus' own checker on what the service exposes: a real scrape of the
// real binary after real jobs, with every family present, passes `promtool
// check metrics`; the README's alert rules pass `promtool check rules`.
#include <gtest/gtest.h>

#include "child_process.h"
#include "delivery.h"
#include "fake_gitea.h"
#include "repo_fixture.h"
#include "run/process.h"
#include "support.h"

using namespace testing_support;

namespace {

const std::string kSecret = "promtool-secret";

std::optional<std::string> promtool() {
  const char* path = getenv("PATH");
  Result<std::string> found = lookPath("promtool", path ? path : "/usr/bin:/bin");
  if (!found.ok()) return std::nullopt;
  return found.value();
}

// Runs promtool with the file on its standard input.
e2e::ProcessResult promtoolOn(const std::string& tool, const std::string& args, const std::string& file) {
  return e2e::runProcess({"sh", "-c", e2e::shellQuote(tool) + " " + args + " < " + e2e::shellQuote(file)});
}

class PromtoolTest : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    if (HasFatalFailure()) return;
    std::optional<std::string> found = promtool();
    if (!found) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    tool = *found;
  }
  std::string tool;
};

TEST_F(PromtoolTest, AScrapeAfterJobsPassesCheckMetrics) {
  FakeGitea gitea;
  ASSERT_TRUE(gitea.ok()) << gitea.error();
  const int port = freePort(), adminPort = freePort();
  std::map<std::string, std::string> env = serviceEnv("ok", kSecret, port, ws.path + "/root");
  env["VORNA_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(adminPort);
  env["VORNA_STATE_DIR"] = ws.path + "/state";
  env["VORNA_GITEA_URL"] = gitea.url();
  env["VORNA_GITEA_TOKEN"] = "promtool-token";
  BotProcess bot(env);
  ASSERT_TRUE(bot.waitForLog("operator's listener on")) << bot.log();
  const std::string body = e2e::issueCommentDelivery(git.repoURL("acme/api"), 12, "@vorna look");
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment", body), 202);
  ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment", body), 200);  // a replay
  ASSERT_TRUE(bot.waitForLog("[job acme/api#12] done in", std::chrono::seconds(60))) << bot.log();

  auto r = httpExchange(adminPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r && r->status == 200);
  // Every kind of family is in it: counters, gauges, histograms, the process's.
  for (const char* family :
       {"vorna_deliveries_total{", "vorna_job_queue_wait_seconds_bucket{", "vorna_feedback_calls_total{",
        "process_cpu_seconds_total ", "process_open_fds "})
    EXPECT_NE(r->body.find(std::string("\n") + family), std::string::npos) << family << "\n" << r->body;
  const std::string file = ws.path + "/scrape.txt";
  writeFile(file, r->body);
  e2e::ProcessResult checked = promtoolOn(tool, "check metrics", file);
  EXPECT_TRUE(checked.ok()) << checked.describe();
  EXPECT_EQ(checked.output, "") << "promtool's lint findings";
}

// A scrape whose help text is missing fails the check: promtool is not a
// check that passes whatever it is given.
TEST_F(PromtoolTest, CheckMetricsFindsALintProblem) {
  const std::string file = ws.path + "/bad.txt";
  writeFile(file, "# TYPE vorna_things counter\nvorna_things 1\n");
  e2e::ProcessResult checked = promtoolOn(tool, "check metrics", file);
  EXPECT_FALSE(checked.ok()) << checked.describe();
}

// The alert rules docs/operating.md gives, as an operator would paste them.
TEST_F(PromtoolTest, TheReadmesAlertRulesPassCheckRules) {
  const std::string readme = readFile(std::string(VORNA_SOURCE_DIR) + "/docs/operating.md");
  const std::string start = "```yaml\n# rules/vorna-bot.yml\n";
  std::size_t at = readme.find(start);
  ASSERT_NE(at, std::string::npos);
  at += std::string("```yaml\n").size();
  const std::string rules = readme.substr(at, readme.find("```", at) - at);
  const std::string file = ws.path + "/vorna-bot.yml";
  writeFile(file, rules);
  e2e::ProcessResult checked = e2e::runProcess({tool, "check", "rules", file});
  EXPECT_TRUE(checked.ok()) << checked.describe() << "\n" << rules;
  EXPECT_NE(checked.output.find("SUCCESS"), std::string::npos) << checked.output;
}

}  // namespace
