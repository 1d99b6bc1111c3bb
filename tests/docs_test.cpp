// What the README and the docs tell an operator to type, held to what the
// code reads, the scripts install and the manual page says, so that the
// copies cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

// The packages of a document's first `apt-get install -y` command, over its continuation lines.
std::set<std::string> installLine(const std::string& document) {
  const std::string text = readFile(kSource + "/" + document);
  std::size_t at = text.find("    apt-get install -y ");
  if (at == std::string::npos) return {};
  at += std::string("    apt-get install -y ").size();
  std::string command;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    command += line + " ";
    if (line.empty() || line.back() != '\\') break;
  }
  return words(command);
}

std::set<std::string> readmeInstallLine() {
  return installLine("README.md");
}

// The names the code reads from the environment: every "VORNA_..." literal in src/.
std::set<std::string> settingsTheCodeReads() {
  static const std::regex literal(R"re("(VORNA_[A-Z_]+)")re");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSource + "/src")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = readFile(entry.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), literal), last; it != last; ++it)
      names.insert((*it)[1].str());
  }
  return names;
}

struct SettingRow {
  std::string name;
  std::string byDefault;
};

// The rows of a document's settings table, in their order.
std::vector<SettingRow> settingsTable(const std::string& document) {
  const std::string text = readFile(kSource + "/" + document);
  std::size_t table = text.find("| Variable | Default | Meaning |");
  if (table == std::string::npos) return {};
  const std::string rows = text.substr(table, text.find("\n\n", table) - table);
  static const std::regex row(R"(\n\| `(VORNA_[A-Z_]+)` \| ([^|]*) \|)");
  std::vector<SettingRow> out;
  for (std::sregex_iterator it(rows.begin(), rows.end(), row), last; it != last; ++it)
    out.push_back({(*it)[1].str(), (*it)[2].str()});
  return out;
}

std::set<std::string> namesOf(const std::vector<SettingRow>& rows) {
  std::set<std::string> names;
  for (const SettingRow& r : rows) names.insert(r.name);
  return names;
}

// The headings' anchors as the forge makes them: lower case, punctuation
// dropped, blanks as hyphens; headings inside fenced code do not count.
std::set<std::string> anchorsOf(const std::string& text) {
  std::set<std::string> anchors;
  std::istringstream in(text);
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) fenced = !fenced;
    if (fenced || !line.starts_with("#")) continue;
    std::size_t at = line.find_first_not_of('#');
    if (at == std::string::npos || line[at] != ' ') continue;
    std::string anchor;
    for (unsigned char c : line.substr(at + 1)) {
      if (std::isalnum(c) || c == '_' || c == '-' || c >= 0x80)
        anchor += static_cast<char>(std::tolower(c));
      else if (c == ' ')
        anchor += '-';
    }
    anchors.insert(anchor);
  }
  return anchors;
}

std::vector<std::string> documents() {
  std::vector<std::string> out = {"README.md"};
  for (const auto& entry : std::filesystem::directory_iterator(kSource + "/docs"))
    if (entry.path().extension() == ".md") out.push_back("docs/" + entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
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

// Both settings tables, the README's summary and docs/settings.md in full,
// name exactly the settings the code reads, each once.
TEST(Docs, TheSettingsTablesNameWhatTheCodeReads) {
  const std::set<std::string> code = settingsTheCodeReads();
  ASSERT_GT(code.size(), 10u);
  for (const char* document : {"README.md", "docs/settings.md"}) {
    SCOPED_TRACE(document);
    const std::vector<SettingRow> rows = settingsTable(document);
    EXPECT_EQ(namesOf(rows), code);
    EXPECT_EQ(namesOf(rows).size(), rows.size()) << "a setting has two rows";
  }
}

// The summary lists the settings in the full table's order, and its default
// is the full one's beginning (the summary leaves out what the package sets).
TEST(Docs, TheReadmesSummaryFollowsTheFullTable) {
  const std::vector<SettingRow> summary = settingsTable("README.md");
  const std::vector<SettingRow> full = settingsTable("docs/settings.md");
  ASSERT_EQ(summary.size(), full.size());
  for (std::size_t i = 0; i < summary.size(); ++i) {
    SCOPED_TRACE(full[i].name);
    EXPECT_EQ(summary[i].name, full[i].name);
    std::string shortDefault = summary[i].byDefault;
    if (shortDefault != full[i].byDefault && shortDefault.ends_with(")")) shortDefault.pop_back();
    EXPECT_TRUE(full[i].byDefault.starts_with(shortDefault))
        << "summary: " << summary[i].byDefault << "\nfull: " << full[i].byDefault;
  }
}

// vorna-bot(8) has one entry (.TP, then the name in bold) for each setting
// the code reads, and none for a setting it does not.
TEST(Docs, ManualPageEntriesAreWhatTheCodeReads) {
  const std::string man = readFile(kSource + "/contrib/vorna-bot.8");
  static const std::regex entry(R"(\n\.TP\n\.B (VORNA_[A-Z_]+)\n)");
  std::set<std::string> entries;
  for (std::sregex_iterator it(man.begin(), man.end(), entry), last; it != last; ++it)
    entries.insert((*it)[1].str());
  EXPECT_EQ(entries, settingsTheCodeReads());
}

// The contributors' line of the tests' packages is the list scripts/test installs.
TEST(Docs, LayoutTestLineIsTheScriptsList) {
  const std::set<std::string> expected = scriptList("TEST_PACKAGES");
  ASSERT_GT(expected.size(), 5u) << "no TEST_PACKAGES list in scripts/lib.sh";
  EXPECT_EQ(installLine("docs/layout.md"), expected);
}

// Every link of the README and the docs to a file of the tree finds it, and
// its anchor, when it names one, is a heading of that file.
TEST(Docs, EveryLinkBetweenTheDocumentsLands) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  int links = 0;
  for (const std::string& document : documents()) {
    const std::string text = readFile(kSource + "/" + document);
    const std::filesystem::path dir = std::filesystem::path(kSource + "/" + document).parent_path();
    for (std::sregex_iterator it(text.begin(), text.end(), link), last; it != last; ++it) {
      const std::string target = (*it)[1].str();
      if (target.starts_with("http") || target.starts_with("<") || target.starts_with("mailto:")) continue;
      links++;
      const std::size_t hash = target.find('#');
      const std::string path = target.substr(0, hash);
      const std::filesystem::path file = path.empty() ? kSource + "/" + document : (dir / path).string();
      if (!std::filesystem::exists(file)) {
        ADD_FAILURE() << document << " links to " << target << ", which does not exist";
        continue;
      }
      if (hash == std::string::npos || file.extension() != ".md") continue;
      EXPECT_TRUE(anchorsOf(readFile(file.string())).contains(target.substr(hash + 1)))
          << document << " links to " << target << ", a heading that is not there";
    }
  }
  EXPECT_GT(links, 50);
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

}  // namespace
