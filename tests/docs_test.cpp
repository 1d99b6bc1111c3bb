// What the README tells an operator to type, held to what the scripts and the
// manual page say, so that the copies cannot drift apart.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run/process.h"
#include "support.h"

namespace {

using namespace testing_support;

const std::string kSource = VORNA_SOURCE_DIR;

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;)
    if (w != "\\") out.insert(w);
  return out;
}

// The words of a shell array `NAME=(...)` in scripts/lib.sh.
std::set<std::string> scriptList(const std::string& name) {
  const std::string lib = readFile(kSource + "/scripts/lib.sh");
  std::size_t at = lib.find("\n" + name + "=(");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  return words(lib.substr(at, lib.find(')', at) - at));
}

// The packages of the README's first `apt-get install -y` command, over its continuation lines.
std::set<std::string> readmeInstallLine() {
  const std::string readme = readFile(kSource + "/README.md");
  std::size_t at = readme.find("    apt-get install -y ");
  if (at == std::string::npos) return {};
  at += std::string("    apt-get install -y ").size();
  std::string command;
  for (std::size_t end; (end = readme.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = readme.substr(at, end - at);
    command += line + " ";
    if (line.empty() || line.back() != '\\') break;
  }
  return words(command);
}

// The settings lines (no comments, no blank lines) of a unit's [Service] section, in order.
std::vector<std::string> serviceLines(const std::string& unit) {
  std::vector<std::string> out;
  std::istringstream in(readFile(kSource + "/contrib/" + unit));
  bool inService = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[')
      inService = line == "[Service]";
    else if (inService && !line.empty() && line[0] != '#')
      out.push_back(line);
  }
  return out;
}

// vorna-bot-check.service runs --check as the service runs: the same user,
// environment and restrictions, line for line, so that it fails where the
// service would. Only what makes it a check differs, and RemoveIPC=, which on
// the check's stop would remove the running service's IPC objects.
TEST(Docs, TheCheckUnitRunsUnderTheServicesRestrictions) {
  const std::set<std::string> serviceOnly = {"Type",        "ExecStart", "Restart",  "RestartSec",
                                             "WatchdogSec", "KillMode",  "RemoveIPC"};
  std::vector<std::string> expected = {"Type=oneshot", "ExecStart=/usr/bin/vorna-bot --check"};
  for (const std::string& line : serviceLines("vorna-bot.service"))
    if (!serviceOnly.count(line.substr(0, line.find('=')))) expected.push_back(line);
  const std::vector<std::string> check = serviceLines("vorna-bot-check.service");
  EXPECT_EQ(check, expected);
  const std::string unit = readFile(kSource + "/contrib/vorna-bot-check.service");
  EXPECT_EQ(unit.find("[Install]"), std::string::npos) << "the check is started by hand, never at boot";
}

TEST(Docs, ReadmeBuildLineIsTheScriptsList) {
  std::set<std::string> expected = scriptList("BUILD_PACKAGES");
  ASSERT_GT(expected.size(), 5u) << "no BUILD_PACKAGES list in scripts/lib.sh";
  // The package's own tools come on top.
  expected.insert({"dpkg-dev", "file"});
  EXPECT_EQ(readmeInstallLine(), expected);
}

// Every setting of the README's table has its entry in vorna-bot(8).
TEST(Docs, ManualPageNamesEverySetting) {
  const std::string readme = readFile(kSource + "/README.md");
  const std::string man = readFile(kSource + "/contrib/vorna-bot.8");
  std::size_t table = readme.find("| Variable | Default | Meaning |");
  ASSERT_NE(table, std::string::npos);
  std::size_t end = readme.find("\n\n", table);
  const std::string rows = readme.substr(table, end - table);
  static const std::regex row(R"(\n\| `(VORNA_[A-Z_]+)`)");
  int settings = 0;
  for (std::sregex_iterator it(rows.begin(), rows.end(), row), last; it != last; ++it) {
    settings++;
    EXPECT_NE(man.find(".B " + (*it)[1].str() + "\n"), std::string::npos)
        << (*it)[1] << " is in the README's settings but has no entry in contrib/vorna-bot.8";
  }
  EXPECT_GT(settings, 10);
}

// A machine without prometheus-cpp is told which Debian package brings it,
// by the configure step itself.
TEST(Docs, AMissingLibraryNamesItsDebianPackage) {
  TempDir build;
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c",
            "cmake -S " + kSource + " -B " + build.path +
                " -G Ninja -DVORNA_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_prometheus-cpp=ON 2>&1"};
  o.env = currentEnvironment();
  o.captureOutput = true;
  ProcessOutcome p = runProcess(o, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  EXPECT_FALSE(p.success()) << p.output;
  // CMake wraps the message; its words stay.
  for (const char* words : {"prometheus-cpp not found: install the Debian package prometheus-cpp-dev",
                            "(apt-get install prometheus-cpp-dev)"})
    EXPECT_NE(p.output.find(words), std::string::npos) << p.output;
}

}  // namespace
