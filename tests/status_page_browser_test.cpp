// The status page in a real browser: Debian's chromium, headless, loads the
// page from the operator's listener and hands back the DOM after its scripts
// would have run, plus screenshots at desktop and phone widths.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "operator/operator_listener.h"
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
  // Behind the running job on the same issue.
  JobView plain = job("acme/api", 42, "Also keep the retry budget in mind", "", "mention", "bob");
  plain.Queued = now - 12s;
  s.Waiting = {hostile, scriptLink, plain};
  s.Workers = 2;
  s.QueueCapacity = 128;
  s.Health = {{"workers", false, "", ""},
              {"journal", false, "", ""},
              {"feedback", false, "Gitea refused the last call (failure_comment)", ""},
              {"listener", false, "", "2 connections"}};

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

// A page of the test's own that fetches the status page and shows its markup
// in a frame of the given size (the status page forbids being framed and
// running scripts, so it is measured as its markup in a srcdoc frame, without
// the reload), then writes what the browser laid out there: where the header
// ends, whether anything is wider than the frame, and how the jobs are shown.
// Headless chromium's window is at least 500 pixels wide; a frame is not.
std::string probePage(int width, int height) {
  return "<!DOCTYPE html><html><body style=\"margin:0\"><iframe id=\"f\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) + "\" style=\"border:0;display:block\"></iframe>" +
         R"html(<script>
const f = document.getElementById('f');
f.addEventListener('load', () => {
  const d = f.contentDocument, w = f.contentWindow;
  const bottom = (q) => { const e = d.querySelector(q); return e ? Math.ceil(e.getBoundingClientRect().bottom) : -1; };
  const chips = [...d.querySelectorAll('.chip')].map(e => Math.ceil(e.getBoundingClientRect().bottom));
  const behind = d.querySelector('.behind');
  const pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = [
    'header=' + bottom('header'), 'failed=' + bottom('.count.bad'),
    'chips=' + chips.length + ':' + Math.max(...chips),
    'scrollWidth=' + d.documentElement.scrollWidth, 'width=' + w.innerWidth,
    'thead=' + w.getComputedStyle(d.querySelector('thead')).display,
    'behind=' + (behind && behind.getBoundingClientRect().width > 0 ? behind.textContent.replaceAll(' ', '_') : 'none'),
  ].join(' ');
  document.body.appendChild(pre);
});
fetch('/').then(r => r.text()).then(t => { f.srcdoc = t.replace(/<meta http-equiv="refresh"[^>]*>/, ''); });
</script></body></html>)html";
}

// name=value pairs of the probe's line.
std::map<std::string, std::string> probeValues(const std::string& dom) {
  std::map<std::string, std::string> out;
  const std::string start = "<pre id=\"probe\">";
  std::size_t at = dom.find(start);
  if (at == std::string::npos) return out;
  at += start.size();
  std::istringstream in(dom.substr(at, dom.find("</pre>", at) - at));
  for (std::string pair; in >> pair;) {
    std::size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return out;
}

// At a phone's width and at a desktop's, laid out by the browser: the whole
// header (health, workers, queue, failures) within the first screen, nothing
// wider than the screen, cards on the phone and a table on the desktop, and
// the waiting job behind the running one marked where it is seen.
TEST(StatusPageBrowser, TheHeaderIsOnTheFirstScreenAtPhoneAndDesktopWidths) {
  Result<std::string> found = e2e::findChromium();
  if (!found.ok()) GTEST_SKIP() << "chromium is not installed: " << found.error().message;
  struct Screen {
    int width, height;
    const char* thead;
  };
  const Screen screens[] = {{390, 844, "none"}, {1280, 900, "table-header-group"}};
  Routes routes;
  registerOperatorRoutes(routes, OperatorSources{[] { return std::string(); }, [] { return std::string(); },
                                                 fakeSnapshot, nullptr});
  for (const Screen& sc : screens) {
    const std::string page = probePage(sc.width, sc.height);
    addRoute(routes, "/probe-" + std::to_string(sc.width), [page](HttpRequest&) {
      HttpResponse r;
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      r.body = page;
      return r;
    });
  }
  ServedRoutes srv(std::move(routes));
  for (const Screen& sc : screens) {
    SCOPED_TRACE(std::to_string(sc.width) + "x" + std::to_string(sc.height));
    TempDir work;
    e2e::BrowserRun run = e2e::runChromium(
        found.value(), work.path,
        {"--window-size=1400,1000", "--virtual-time-budget=10000", "--dump-dom",
         "http://127.0.0.1:" + std::to_string(srv.port) + "/probe-" + std::to_string(sc.width)});
    if (!run.ran) GTEST_SKIP() << "chromium cannot run here: " << run.why;
    std::map<std::string, std::string> v = probeValues(run.out);
    ASSERT_TRUE(v.count("header")) << "the probe did not run:\n" << run.out;
    EXPECT_GT(std::stoi(v["header"]), 0);
    EXPECT_LE(std::stoi(v["header"]), sc.height) << "the header reaches past the first screen";
    EXPECT_GT(std::stoi(v["failed"]), 0) << "no marked failed count";
    EXPECT_LE(std::stoi(v["failed"]), sc.height);
    EXPECT_EQ(v["chips"].substr(0, 2), "4:") << v["chips"];
    EXPECT_LE(std::stoi(v["chips"].substr(2)), sc.height);
    EXPECT_EQ(std::stoi(v["width"]), sc.width) << "the frame is not as wide as asked";
    EXPECT_LE(std::stoi(v["scrollWidth"]), sc.width) << "something is wider than the screen";
    EXPECT_EQ(v["thead"], sc.thead);
    EXPECT_EQ(v["behind"], "behind_the_running_job_on_acme/api#42");
  }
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
