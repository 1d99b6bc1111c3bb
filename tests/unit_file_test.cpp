// The systemd unit the package installs, checked by systemd itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "run/process.h"
#include "support.h"

namespace {

using namespace testing_support;

const std::string kUnit = std::string(VORNA_SOURCE_DIR) + "/contrib/vorna-bot.service";

TEST(UnitFile, WaitsForReadiness) {
  bool notify = false, exec = false;
  for (const std::string& line : lines(readFile(kUnit))) {
    if (line == "Type=notify") notify = true;
    if (line == "ExecStart=/usr/bin/vorna-bot") exec = true;
  }
  EXPECT_TRUE(notify) << "the unit lacks Type=notify";
  EXPECT_TRUE(exec);
}

// The service's stall allowance is at least 3 s and pings come at half the
// interval: a watchdog shorter than that would restart a healthy service.
TEST(UnitFile, HasAWatchdogLongerThanTheServicesStallAllowance) {
  std::optional<int> seconds;
  for (const std::string& line : lines(readFile(kUnit)))
    if (line.rfind("WatchdogSec=", 0) == 0 && line.back() == 's')
      seconds = std::stoi(line.substr(std::string("WatchdogSec=").size()));
  ASSERT_TRUE(seconds.has_value()) << "the unit lacks WatchdogSec=Ns";
  EXPECT_GE(*seconds, 10);
}

// systemd-analyze reports bad lines (an unknown Type= among them) as warnings
// and still exits 0, so a clean unit is one it says nothing about.
TEST(UnitFile, SystemdAnalyzeVerifyIsSilent) {
  const char* path = getenv("PATH");
  Result<std::string> analyze = lookPath("systemd-analyze", path ? path : "/usr/bin:/bin");
  if (!analyze.ok()) GTEST_SKIP() << "systemd-analyze is not installed: " << analyze.error().message;

  // The unit names the installed binary; verify wants it to exist.
  std::string unit = readFile(kUnit);
  const std::string installed = "ExecStart=/usr/bin/vorna-bot";
  std::size_t at = unit.find(installed);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, installed.size(), std::string("ExecStart=") + VORNA_BOT_BINARY);
  TempDir dir;
  writeFile(dir.path + "/vorna-bot.service", unit);

  SpawnOptions o;
  o.program = analyze.value();
  o.args = {"verify", dir.path + "/vorna-bot.service"};
  o.env = currentEnvironment();
  o.captureOutput = true;
  ProcessOutcome p = runProcess(o, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(p.success()) << p.failureText() << "\n" << p.output;
  EXPECT_EQ(p.output, "");
}

}  // namespace
