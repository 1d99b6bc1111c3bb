// A job's sandbox without running it: the setting, the job's home (copies of
// the agent CLI's state, removed with the sandbox), and the command handing
// the program exactly what it was given. tests/e2e/sandbox_test.cpp runs it.
#include "sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "config.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(SandboxMode, OnlyBwrapAndOff) {
  EXPECT_EQ(parseSandboxMode("").value(), SandboxMode::Unset);
  EXPECT_EQ(parseSandboxMode("bwrap").value(), SandboxMode::Bwrap);
  EXPECT_EQ(parseSandboxMode("off").value(), SandboxMode::Off);
  for (const char* bad : {"on", "Bwrap", " bwrap", "true", "none"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(parseSandboxMode(bad).ok());
    EXPECT_EQ(parseSandboxMode(bad).error().message, "accepted values are bwrap and off");
  }
}

TEST(JobSandbox, TheJobsHomeHoldsCopiesAndGoesWithTheSandbox) {
  TempDir tmp;
  const std::string home = tmp.path + "/home", ws = tmp.path + "/ws";
  fs::create_directories(home + "/.claude/sub");
  fs::create_directories(home + "/.ssh");
  fs::create_directories(ws);
  writeFile(home + "/.claude/.credentials.json", "secret", 0600);
  writeFile(home + "/.claude/sub/state", "s");
  writeFile(home + "/.claude.json", "{}");
  writeFile(home + "/.ssh/id_ed25519", "key", 0600);
  SandboxPlan plan{"/usr/bin/bwrap", home, {tmp.path + "/state"}};

  std::string jobHome;
  {
    Result<JobSandbox> sandbox = JobSandbox::create(plan, ws);
    ASSERT_TRUE(sandbox.ok()) << sandbox.error().message;
    jobHome = sandbox->home();
    EXPECT_EQ(jobHome, fs::weakly_canonical(ws).string() + "/home");
    EXPECT_EQ(readFile(jobHome + "/.claude/.credentials.json"), "secret");
    EXPECT_EQ(fs::status(jobHome + "/.claude/.credentials.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(jobHome + "/.claude/sub/state"), "s");
    EXPECT_EQ(readFile(jobHome + "/.claude.json"), "{}");
    // Shown read-only from the real home, not copied.
    EXPECT_FALSE(fs::exists(jobHome + "/.ssh"));
    // Writing the copy leaves the original as it was.
    writeFile(jobHome + "/.claude.json", "{\"changed\":true}");
    EXPECT_EQ(readFile(home + "/.claude.json"), "{}");
    // What the agent may have made unwritable does not keep the copies on disk.
    ASSERT_EQ(::chmod((jobHome + "/.claude/sub").c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(jobHome));
  EXPECT_TRUE(fs::is_directory(ws));
}

TEST(JobSandbox, TheProgramGetsExactlyItsArgumentsInItsDirectory) {
  TempDir tmp;
  const std::string ws = tmp.path + "/ws";
  fs::create_directories(ws + "/repo");
  SandboxPlan plan{"/usr/bin/bwrap", "", {}};
  Result<JobSandbox> sandbox = JobSandbox::create(plan, ws);
  ASSERT_TRUE(sandbox.ok()) << sandbox.error().message;
  EXPECT_EQ(sandbox->home(), "");
  const std::vector<std::string> argv = {
      "claude", "-p", "a prompt\nwith -- and --bind in it", "--", "--permission-mode", "bypassPermissions"};
  const std::vector<std::string> cmd = sandbox->command(ws + "/repo", argv);
  ASSERT_GT(cmd.size(), argv.size() + 1);
  EXPECT_EQ(cmd[0], "bwrap");
  // Everything after bubblewrap's first "--" is the program's, untouched.
  auto end = std::find(cmd.begin(), cmd.end(), "--");
  ASSERT_NE(end, cmd.end());
  EXPECT_EQ(std::vector<std::string>(end + 1, cmd.end()), argv);
  auto chdir = std::find(cmd.begin(), end, "--chdir");
  ASSERT_NE(chdir, end);
  EXPECT_EQ(*(chdir + 1), fs::absolute(ws + "/repo").lexically_normal().string());
  for (const char* option : {"--die-with-parent", "--new-session", "--unshare-pid"})
    EXPECT_NE(std::find(cmd.begin(), end, option), end) << option;
}
