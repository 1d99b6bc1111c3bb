// The status page in a real browser: Debian's chromium, headless, loads the
// page from the operator's listener and hands back the DOM after its scripts
// would have run, plus screenshots at desktop and phone widths.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "browser.h"
#include "operator_listener.h"
#include "support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Each would change the title or add an element if it ever ran or parsed as markup.
const std::string kTitleScript = "<script>document.title='pwned'</script>";
const std::string kImgBreakout =
    R"p("><img src=x onerror="document.title='pwned';document.body.appendChild(document.createElement('marquee'))">)p";
const std::string kFailureScript = "<script>document.body.setAttribute('data-pwned','1')</script> and more";
const std::string kSvgLogin = "<svg onload=alert(1)>";
const std::string kScriptUrl = "javascript:document.title='pwned'";

StatusSnapshot fakeSnapshot() {
  const WallTime now = std::chrono::system_clock::now();
  auto job = [&](std::string repo, std::int64_t n, std::string title, std::string branch, std::string reason,
                 std::string who) {
    JobView j;
    j.Repo = std::move(repo);
    j.Number = n;
    j.HTMLURL =
        "https://git.example.test/" + j.Repo + (branch.empty() ? "/issues/" : "/pulls/") + std::to_string(n);
    j.Title = std::move(title);
    j.Branch = std::move(branch);
    j.Reason = std::move(reason);
    j.Summoner = std::move(who);
    return j;
  };
  StatusSnapshot s;
  s.Now = now;
  s.Version = "0.1.0";

  JobView running = job("acme/api", 42, "Retry the upload when the storage answers 503", "vorna/issue-42",
                        "mention", "alice");
  running.Started = now - 3min - 27s;
  s.Running.push_back(running);

  JobView hostile = job("acme/web", 7, kTitleScript, kImgBreakout, "assigned", kSvgLogin);
  hostile.Queued = now - 2min;
  JobView scriptLink = job("acme/web", 8, "A link that is not one", "", "mention", "mallory");
  scriptLink.HTMLURL = kScriptUrl;
  scriptLink.Queued = now - 1min - 5s;
  JobView plain = job("acme/docs", 3, "Explain the release steps in CONTRIBUTING", "", "mention", "bob");
  plain.Queued = now - 12s;
  s.Waiting = {hostile, scriptLink, plain};

  JobView failed =
      job("acme/web", 5, "Dark mode for the settings page", "feature/dark-mode", "review_requested", "carol");
  failed.Started = now - 31min;
  failed.Finished = now - 9min;
  failed.Outcome = "failed";
  failed.Failure = kFailureScript + "\nsecond line never shown";
  JobView done = job("acme/api", 40, "Document the rate limits", "vorna/issue-40", "mention", "alice");
  done.Started = now - 58min;
  done.Finished = now - 46min;
  done.Outcome = "done";
  JobView clone = job("acme/infra", 12, "Bump the base image", "", "assigned", "dave");
  clone.Started = now - 2h;
  clone.Finished = now - 2h + 4s;
  clone.Outcome = "failed";
  clone.Failure = "git clone: exit status 128";
  JobView interrupted = job("acme/api", 38, "Split the config loader", "vorna/issue-38", "mention", "bob");
  interrupted.Started = now - 3h;
  interrupted.Finished = now - 3h + 7min;
  interrupted.Outcome = "interrupted";
  interrupted.Failure = "the service stopped";
  s.Finished = {failed, done, clone, interrupted};
  return s;
}

TEST(StatusPageBrowser, PayloadsStayTextAndScreenshotsAreTaken) {
  Result<std::string> found = e2e::findChromium();
  if (!found.ok()) GTEST_SKIP() << "chromium is not installed: " << found.error().message;

  Routes routes;
  registerOperatorRoutes(routes, OperatorSources{[] { return std::string(); }, [] { return std::string(); },
                                                 fakeSnapshot, nullptr});
  ServedRoutes srv(std::move(routes));
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/";

  const std::string artefacts = VORNA_TEST_ARTIFACTS_DIR;
  std::error_code ec;
  std::filesystem::create_directories(artefacts, ec);
  ASSERT_FALSE(ec) << artefacts << ": " << ec.message();
  TempDir dom, desktop, phone;
  // Three browsers at once: each takes a second or two to start.
  auto domRun = std::async(std::launch::async, [&] {
    return e2e::runChromium(found.value(), dom.path, {"--dump-dom", url});
  });
  auto desktopRun = std::async(std::launch::async, [&] {
    return e2e::runChromium(
        found.value(), desktop.path,
        {"--window-size=1280,900", "--screenshot=" + artefacts + "/status-page-desktop.png", url});
  });
  auto phoneRun = std::async(std::launch::async, [&] {
    return e2e::runChromium(
        found.value(), phone.path,
        {"--window-size=390,844", "--screenshot=" + artefacts + "/status-page-phone.png", url});
  });
  e2e::BrowserRun d = domRun.get(), w = desktopRun.get(), n = phoneRun.get();
  if (!d.ran) GTEST_SKIP() << "chromium cannot run here: " << d.why;
  ASSERT_NE(d.out.find("</html>"), std::string::npos) << "no DOM from chromium:\n" << d.out;

  const std::string& html = d.out;
  EXPECT_NE(html.find("<title>vorna-bot \u00b7 1 running \u00b7 3 waiting</title>"), std::string::npos)
      << "the title changed";
  for (const char* element : {"<script", "<img", "<marquee", "<svg"})
    EXPECT_EQ(html.find(element), std::string::npos) << element << " in the DOM";
  EXPECT_EQ(html.find("data-pwned=\""), std::string::npos) << "the failure's script ran";
  EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos);
  // As text: the serialised DOM escapes < > & in text and nothing else.
  for (const char* text :
       {"&lt;script&gt;document.title='pwned'&lt;/script&gt;",
        "\"&gt;&lt;img src=x onerror=\"document.title='pwned';",
        "&lt;script&gt;document.body.setAttribute('data-pwned','1')&lt;/script&gt; and more",
        "@&lt;svg onload=alert(1)&gt;", "<span class=\"item\">acme/web#8</span>",
        "<a class=\"item\" href=\"https://git.example.test/acme/api/pulls/42\""})
    EXPECT_NE(html.find(text), std::string::npos) << text;
  EXPECT_EQ(html.find("second line never shown"), std::string::npos);

  for (const auto& [run, file] :
       {std::pair{&w, "status-page-desktop.png"}, std::pair{&n, "status-page-phone.png"}}) {
    ASSERT_TRUE(run->ran) << run->why;
    EXPECT_TRUE(e2e::isPng(artefacts + "/" + file)) << file;
  }
}

}  // namespace
