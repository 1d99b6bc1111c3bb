// Where most end-to-end tests start: a git server behind a real sshd holding
// the repository acme/api, the fake agent, and a scratch directory. A fixture
// that adds to SetUp calls this one's first and stops on its fatal failure.
#pragma once

#include <gtest/gtest.h>

#include "fake_agent.h"
#include "git_server.h"
#include "support.h"

namespace e2e {

class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(git.ok()) << git.error();
    ASSERT_TRUE(git.createRepo("acme/api")) << git.error();
    ASSERT_TRUE(agent.ok());
  }

  GitServer git;
  FakeAgent agent;
  testing_support::TempDir ws;
};

}  // namespace e2e
