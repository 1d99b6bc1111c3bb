// The texts of saved unfinished work; saving it is tested end to end, against
// the real binary, git and sshd (tests/e2e/partial_work_test.cpp).
#include "jobs/partial_work.h"

#include <gtest/gtest.h>

#include "gitea/gitea_api.h"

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
