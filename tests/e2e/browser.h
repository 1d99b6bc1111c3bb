// Debian's chromium, headless, for the tests that look at a page the way a
// browser shows it: the DOM after its scripts would have run, and screenshots.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace e2e {

// chromium on PATH, or why not.
Result<std::string> findChromium();

struct BrowserRun {
  bool ran = false;
  std::string why;  // when it did not run
  std::string out;  // standard output (the DOM with --dump-dom)
};

// Runs chromium headless (--no-sandbox: the tests run as root) with a profile
// and HOME of its own under `work`, and the given arguments; at most a minute.
BrowserRun runChromium(const std::string& binary, const std::string& work,
                       const std::vector<std::string>& args);

// The PNG signature at the start of the file.
bool isPng(const std::string& path);

}  // namespace e2e
