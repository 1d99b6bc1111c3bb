#include "browser.h"

#include <stdlib.h>

#include <chrono>

#include "run/process.h"
#include "support.h"

namespace e2e {

Result<std::string> findChromium() {
  const char* path = getenv("PATH");
  return lookPath("chromium", path ? path : "/usr/bin:/bin");
}

BrowserRun runChromium(const std::string& binary, const std::string& work,
                       const std::vector<std::string>& args) {
  // Standard output and error apart, each to a file: the DOM can be large.
  std::vector<std::string> all = {"-c",
                                  "exec \"$0\" \"$@\" >\"$CHROMIUM_OUT\" 2>\"$CHROMIUM_ERR\"",
                                  binary,
                                  "--headless=new",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--hide-scrollbars",
                                  "--no-first-run",
                                  "--user-data-dir=" + work + "/profile"};
  all.insert(all.end(), args.begin(), args.end());
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = all;
  o.env = currentEnvironment();
  setEnv(o.env, "HOME", work);
  setEnv(o.env, "CHROMIUM_OUT", work + "/out");
  setEnv(o.env, "CHROMIUM_ERR", work + "/err");
  ProcessOutcome p = runProcess(o, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  BrowserRun r;
  r.out = testing_support::readFile(work + "/out");
  if (!p.success()) {
    std::string err = testing_support::readFile(work + "/err");
    r.why = "chromium " + p.failureText() + (err.empty() ? "" : ": " + err.substr(0, 600));
    return r;
  }
  r.ran = true;
  return r;
}

bool isPng(const std::string& path) {
  return testing_support::readFile(path).substr(0, 8) == "\x89PNG\r\n\x1a\n";
}

}  // namespace e2e
