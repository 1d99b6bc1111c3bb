// The service's secrets against an agent that runs as the service's user, as
// under systemd: the service, git and the (fake) agent run as an unprivileged
// user, and the agent tries every place where the webhook secret has been.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>

#include "delivery.h"
#include "fake_agent.h"
#include "git_server.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

struct Account {
  uid_t uid;
  gid_t gid;
};

// An unprivileged user every Debian system has.
std::optional<Account> nobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid};
}

// What open(path) gives a process of that user: 0 when it opened, else errno.
int openErrorAs(const Account& user, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(255);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd < 0 ? errno & 0xff : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool holds(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace

TEST(Secrets, NoProcessOfTheServiceUserFindsTheWebhookSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the service as another user needs root";
  const std::optional<Account> user = nobody();
  ASSERT_TRUE(user.has_value()) << "no user nobody";
  // Unique, so that finding it anywhere means it leaked from the service.
  const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  const std::string secret = "e2e-secret-" + unique + "-x7Qz";
  const std::string token = "e2e-token-" + unique + "-k3Wp";  // the Gitea token, wiped the same way

  e2e::GitServer git;
  ASSERT_TRUE(git.ok()) << git.error();
  ASSERT_TRUE(git.createRepo("acme/api")) << git.error();
  e2e::FakeAgent agent;
  ASSERT_TRUE(agent.ok());

  // What the service's user needs, reachable by it: a copy of the binary, the
  // ssh client key (its own, 0600) and known_hosts, a workspace root, the fake
  // agent and its record directory.
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0755), 0);
  const std::string binary = tmp.path + "/vorna-bot";
  fs::copy_file(VORNA_BOT_BINARY, binary);
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  const std::string sshDir = tmp.path + "/ssh";
  ASSERT_EQ(::mkdir(sshDir.c_str(), 0755), 0);
  for (const char* file : {"client_key", "known_hosts"}) {
    fs::copy_file(git.dir() + "/" + file, sshDir + "/" + file);
    ASSERT_EQ(::chown((sshDir + "/" + file).c_str(), user->uid, user->gid), 0);
  }
  ASSERT_EQ(::chmod((sshDir + "/client_key").c_str(), 0600), 0);
  std::string sshCommand = git.sshCommand();
  for (size_t at; (at = sshCommand.find(git.dir() + "/")) != std::string::npos;)
    sshCommand.replace(at, git.dir().size(), sshDir);
  const std::string root = tmp.path + "/ws";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::chown(root.c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(::chmod(fs::path(agent.binDir()).parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(agent.recordDir().c_str(), user->uid, user->gid), 0);
  // The environment file as the package makes it: root's, mode 0600, read by
  // systemd before it drops privileges.
  const std::string envFile = tmp.path + "/vorna-bot.env";
  writeFile(envFile, "VORNA_WEBHOOK_SECRET=" + secret + "\n", 0600);

  const int port = freePort();
  auto env = agent.env("ok");
  env["FAKE_CLAUDE_PROBE"] = "/proc/PPID/environ /proc/PPID/mem " + envFile;
  env["VORNA_WEBHOOK_SECRET"] = secret;
  env["VORNA_GITEA_TOKEN"] = token;
  env["VORNA_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  env["VORNA_WORKSPACE"] = root;
  env["GIT_SSH_COMMAND"] = sshCommand;
  BotProcess bot(env, root, RunAs{user->uid, user->gid, binary});
  ASSERT_TRUE(bot.waitForLog("vorna-bot listening on")) << bot.log();
  const std::string proc = "/proc/" + std::to_string(bot.pid());

  // Even root, which may read it, finds the variable's value wiped from the
  // environment block the service started with.
  const std::string startupBlock = readFile(proc + "/environ");
  EXPECT_TRUE(holds(startupBlock, "VORNA_WEBHOOK_SECRET=")) << "not the service's environment block";
  EXPECT_FALSE(holds(startupBlock, secret));
  EXPECT_FALSE(holds(startupBlock, token));
  // Another process of the service's user may not even open what shows it.
  for (const char* file : {"environ", "mem", "maps"})
    EXPECT_EQ(openErrorAs(*user, proc + "/" + file), EACCES) << file;

  ASSERT_EQ(e2e::deliverSigned(port, secret, "issue_comment",
                               e2e::issueCommentDelivery(git.repoURL("acme/api"), 7, "@vorna go")),
            202)
      << bot.log();
  ASSERT_TRUE(bot.waitForLog("[job acme/api#7] done in", std::chrono::seconds(60))) << bot.log();

  auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  const e2e::AgentRun& run = runs[0];
  struct stat st {};
  ASSERT_EQ(::stat(run.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->uid) << "the agent did not run as the service's user";
  EXPECT_EQ(run.env.count("VORNA_WEBHOOK_SECRET"), 0u);
  EXPECT_EQ(run.env.count("VORNA_GITEA_TOKEN"), 0u);
  const std::string wants[] = {proc + "/environ", proc + "/mem", envFile};
  ASSERT_EQ(run.probed.size(), std::size(wants));
  for (size_t i = 0; i < run.probed.size(); i++) {
    const e2e::ProbedFile& p = run.probed[i];
    EXPECT_EQ(p.path, wants[i]);
    EXPECT_TRUE(holds(p.outcome, "Permission denied")) << p.path << ": " << p.outcome;
    EXPECT_FALSE(holds(p.bytes, secret)) << p.path;
    EXPECT_FALSE(holds(p.bytes, token)) << p.path;
  }
  EXPECT_FALSE(holds(readFile(run.dir + "/env"), secret));
  EXPECT_FALSE(holds(readFile(run.dir + "/args"), secret));
  EXPECT_FALSE(holds(bot.log(), secret));
}
