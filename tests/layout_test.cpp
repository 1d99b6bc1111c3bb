// The folders of src/ by layer, held to the tree: every source lies in a known
// folder (main.cpp alone on top), and an include names its folder from src/
// and points only into its own folder or a lower one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;

struct Folder {
  const char* name;
  int rank;
};

// The house from the ground up; docs/layout.md says what each holds.
constexpr Folder kFolders[] = {
    {"base", 0},    {"settings", 1}, {"http", 2},     {"gitea", 2},   {"run", 2},     {"jobs", 3},
    {"journal", 4}, {"feedback", 5}, {"operator", 5}, {"webhook", 6}, {"service", 7},
};

std::optional<int> rankOf(const std::string& folder) {
  for (const Folder& f : kFolders)
    if (folder == f.name) return f.rank;
  return std::nullopt;
}

// Source files by their path under src/ ("webhook/endpoint.cpp"), with their text.
using Tree = std::map<std::string, std::string>;

// What a source's quoted includes name, in order; a system one (<...>)
// names no unit of ours.
std::vector<std::string> quotedIncludes(const std::string& text) {
  static const std::regex include(R"re(^[ \t]*#[ \t]*include[ \t]*"([^"]*)")re");
  std::vector<std::string> named;
  std::istringstream lines(text);
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, include)) named.push_back(m[1]);
  return named;
}

// What breaks the layout, one line each, in the tree's order.
std::vector<std::string> layoutFaults(const Tree& tree) {
  std::vector<std::string> faults;
  for (const auto& [path, text] : tree) {
    const std::size_t slash = path.find('/');
    const bool top = slash == std::string::npos;
    const std::string folder = top ? "" : path.substr(0, slash);
    if (top ? path != "main.cpp" : !rankOf(folder) || path.find('/', slash + 1) != std::string::npos) {
      faults.push_back(path + ": outside the known folders");
      continue;
    }
    for (const std::string& target : quotedIncludes(text)) {
      const std::size_t cut = target.find('/');
      const std::string into = cut == std::string::npos ? "" : target.substr(0, cut);
      const std::optional<int> to = rankOf(into);
      const std::string where = path + " includes \"" + target + "\": ";
      if (!to) {
        faults.push_back(where + "names no known folder");
      } else if (!tree.count(target)) {
        faults.push_back(where + "no such file");
      } else if (!top && *to > *rankOf(folder)) {
        faults.push_back(where + "a higher folder");
      } else if (!top && *to == *rankOf(folder) && into != folder) {
        faults.push_back(where + "another folder of the same rank");
      }
    }
  }
  return faults;
}

// Every file under src/, as layoutFaults takes it.
Tree sourceTree() {
  const fs::path src = fs::path(VORNA_SOURCE_DIR) / "src";
  Tree tree;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) tree[fs::relative(e.path(), src).generic_string()] = readFile(e.path().string());
  return tree;
}

TEST(Layout, TheTreeKeepsTheOrderOfTheFolders) {
  const Tree tree = sourceTree();
  ASSERT_TRUE(tree.count("main.cpp"));
  // Each folder holds sources: a folder of the table that went missing is a stale table.
  for (const Folder& f : kFolders)
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [&](const auto& file) {
      return file.first.rfind(std::string(f.name) + "/", 0) == 0;
    })) << f.name;
  std::size_t includes = 0;
  for (const auto& file : tree) includes += quotedIncludes(file.second).size();
  EXPECT_GT(includes, 200u);  // the check below read the includes, not nothing
  EXPECT_EQ(layoutFaults(tree), std::vector<std::string>{});
}

// The check itself, on small trees with one fault planted each: what it must
// catch, and what it must let pass.
TEST(Layout, CatchesEachPlantedFault) {
  const Tree sound = {
      {"main.cpp", "#include <cerrno>\n#include \"service/service.h\"\n#include \"base/log.h\"\n"},
      {"base/log.h", "#pragma once\n#include <string>\n"},
      {"base/text.h", "#include \"base/log.h\"\n"},
      {"run/process.h", "#include \"base/text.h\"\n"},
      {"gitea/events.h", "// \"jobs/job.h\" in a comment is no include\n"},
      {"jobs/job.h", "#include \"gitea/events.h\"\n"},
      {"service/service.h", "#include \"jobs/job.h\"\n#include \"run/process.h\"\n"},
  };
  ASSERT_EQ(layoutFaults(sound), std::vector<std::string>{});

  struct Planted {
    const char* what;
    std::string path, text;
    std::string fault;
  };
  const Planted planted[] = {
      {"a lower folder includes a higher one", "base/text.h",
       "#include \"base/log.h\"\n#include \"jobs/job.h\"\n",
       "base/text.h includes \"jobs/job.h\": a higher folder"},
      {"the topmost folder reached from the ground", "base/text.h", "  #  include \"service/service.h\"\n",
       "base/text.h includes \"service/service.h\": a higher folder"},
      {"a folder includes another of its rank", "run/process.h", "#include \"gitea/events.h\"\n",
       "run/process.h includes \"gitea/events.h\": another folder of the same rank"},
      {"an include without its folder", "run/process.h", "#include \"text.h\"\n",
       "run/process.h includes \"text.h\": names no known folder"},
      {"an include into no known folder", "jobs/job.h", "#include \"util/strings.h\"\n",
       "jobs/job.h includes \"util/strings.h\": names no known folder"},
      {"an include of a file that is not there", "jobs/job.h", "#include \"base/gone.h\"\n",
       "jobs/job.h includes \"base/gone.h\": no such file"},
      {"a unit beside main.cpp", "endpoint.cpp", "", "endpoint.cpp: outside the known folders"},
      {"a unit in a folder of no rank", "util/strings.h", "", "util/strings.h: outside the known folders"},
      {"a unit in a folder within a folder", "jobs/old/job.h", "",
       "jobs/old/job.h: outside the known folders"},
  };
  for (const Planted& p : planted) {
    Tree tree = sound;
    tree[p.path] = p.text;
    EXPECT_EQ(layoutFaults(tree), std::vector<std::string>{p.fault}) << p.what;
  }
}

}  // namespace
