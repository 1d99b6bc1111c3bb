// The texts of saved unfinished work; saving it is tested end to end, against
// the real binary, git and sshd (tests/e2e/partial_work_test.cpp).
#include "jobs/partial_work.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "gitea/gitea_api.h"
#include "support.h"

TEST(PartialWork, BranchAndCommitMessage) {
  EXPECT_EQ(wipBranchName(12, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"),
            "vorna/wip/12-0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(wipCommitMessage("acme/api", 7), "vorna: unfinished work on acme/api#7 at the time limit");
}

TEST(PartialWork, SavedLine) {
  struct Case {
    std::size_t files, commits;
    std::string want;
  };
  const Case cases[] = {
      {3, 2, "unfinished work pushed to vorna/wip/5-ab: 3 files changed, 2 commits"},
      {1, 1, "unfinished work pushed to vorna/wip/5-ab: 1 file changed, 1 commit"},
      {0, 1, "unfinished work pushed to vorna/wip/5-ab: 0 files changed, 1 commit"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(savedWorkText(SavedWork{"vorna/wip/5-ab", c.files, c.commits}), c.want);
}

TEST(PartialWork, BranchPage) {
  EXPECT_EQ(branchPageURL("https://git.example.test/acme/api", "vorna/wip/5-ab"),
            "https://git.example.test/acme/api/src/branch/vorna/wip/5-ab");
  EXPECT_EQ(branchPageURL("https://git.example.test/acme/api/", "vorna/wip/5-ab"),
            "https://git.example.test/acme/api/src/branch/vorna/wip/5-ab");
  EXPECT_EQ(branchPageURL("", "vorna/wip/5-ab"), "");
}

// The save has its own time: each command gets what is left of it, and one
// that ends past it ends the save, saying so.
TEST(PartialWork, TheSaveKeepsToItsOwnTime) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp.path + "/repo/.git");
  PartialWork work{tmp.path + "/repo", "ssh://h/r.git", "vorna/wip/1-x", "m"};
  work.limit = std::chrono::milliseconds(300);
  std::vector<Duration> given;
  Result<std::optional<SavedWork>> saved = savePartialWork(
      work,
      [&](const std::string&, const std::string&, const std::vector<std::string>&, Duration limit) -> Status {
        given.push_back(limit);
        std::this_thread::sleep_for(limit + std::chrono::milliseconds(10));  // as if killed at its limit
        return makeError("signal: killed");
      });
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "the save took longer than its 300ms; its commands were ended");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_LE(given[0], std::chrono::milliseconds(300));
  EXPECT_GT(given[0], std::chrono::milliseconds(0));
}
