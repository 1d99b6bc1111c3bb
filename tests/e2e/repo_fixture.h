// Where most end-to-end tests start: a git server behind a real sshd holding
// the repository acme/api, the fake agent, and a scratch directory. A fixture
// that adds to SetUp calls this one's first and stops on its fatal failure.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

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

  // What every service these tests start needs: the agent in `mode`, the
  // secret, loopback `port`, the workspace and ssh to the git server.
  std::map<std::string, std::string> serviceEnv(const std::string& mode, const std::string& secret, int port,
                                                const std::string& workspace) {
    std::map<std::string, std::string> env = agent.env(mode);
    env["VORNA_WEBHOOK_SECRET"] = secret;
    env["VORNA_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    env["VORNA_WORKSPACE"] = workspace;
    env["GIT_SSH_COMMAND"] = git.sshCommand();
    testing_support::passSanitizerOptions(env);
    return env;
  }

  GitServer git;
  FakeAgent agent;
  testing_support::TempDir ws;
};

}  // namespace e2e
