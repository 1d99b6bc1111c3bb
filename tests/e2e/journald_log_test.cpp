// VORNA_LOG=journal through the real binary into a real systemd-journald,
// read back with journalctl: each line's priority, no timestamp of the
// service's own, a job's fields. journald runs in a private mount namespace
// with its sockets and its journal on fresh tmpfs mounts, so nothing reaches
// the machine's own journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "child_process.h"
#include "delivery.h"
#include "repo_fixture.h"
#include "support.h"

using namespace testing_support;

namespace {

const std::string kSecret = "journald-secret";
const char* const kJournald = "/lib/systemd/systemd-journald";
const char* const kSocket = "/run/systemd/journal/socket";

// A process started from the calling thread, ended with SIGTERM (then
// SIGKILL) and reaped when the object goes.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& argv, const std::string& logPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs body on a thread of its own in a private mount namespace where
// /run/systemd, /run/log and /var/log/journal are fresh tmpfs mounts;
// processes started from that thread share it. Returns why that was
// impossible, if it was.
std::optional<std::string> inPrivateJournalMounts(const std::function<void()>& body) {
  std::optional<std::string> impossible;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      impossible = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      impossible = std::string("mount --make-rprivate /: ") + std::strerror(errno);
      return;
    }
    for (const char* dir : {"/run/systemd", "/run/log", "/var/log/journal"}) {
      std::error_code ec;
      if (!std::filesystem::is_directory(dir, ec)) continue;
      if (::mount("tmpfs", dir, "tmpfs", 0, "size=64m,mode=0755") != 0) {
        impossible = std::string("mount -t tmpfs ") + dir + ": " + std::strerror(errno);
        return;
      }
    }
    body();
  }).join();
  return impossible;
}

// The service's entries in the journal, as journalctl reads them from the files.
std::vector<boost::json::object> serviceEntries() {
  std::vector<boost::json::object> out;
  e2e::ProcessResult r = e2e::runProcess(
      {"journalctl", "-D", "/run/log/journal", "-o", "json", "--no-pager", "SYSLOG_IDENTIFIER=vorna-bot"}, {},
      "", std::chrono::seconds(30));
  if (!r.ok()) return out;
  for (const std::string& line : lines(r.output)) {
    if (line.empty() || line[0] != '{') continue;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::string field(const boost::json::object& entry, const char* name) {
  const boost::json::value* v = entry.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The first entry whose message starts with the prefix.
std::optional<boost::json::object> entryStarting(const std::vector<boost::json::object>& entries,
                                                 const std::string& prefix) {
  for (const auto& e : entries)
    if (field(e, "MESSAGE").rfind(prefix, 0) == 0) return e;
  return std::nullopt;
}

bool waitForEntry(const std::string& prefix, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  return e2e::waitUntil([&] { return entryStarting(serviceEntries(), prefix).has_value(); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

class JournaldLog : public e2e::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    if (HasFatalFailure()) return;
    if (::access(kJournald, X_OK) != 0) GTEST_SKIP() << kJournald << " is not installed (package systemd)";
  }

  // In the private mounts, with journald running there unless `withJournald` is false.
  void run(bool withJournald, const std::function<void()>& body) {
    std::optional<std::string> impossible = inPrivateJournalMounts([&] {
      std::optional<Daemon> journald;
      if (withJournald) {
        journald.emplace(std::vector<std::string>{kJournald}, ws.path + "/journald.log");
        ASSERT_TRUE(journald->started());
        ASSERT_TRUE(e2e::waitUntil([] { return ::access(kSocket, W_OK) == 0; }, std::chrono::seconds(20)))
            << readFile(ws.path + "/journald.log");
      }
      body();
    });
    if (impossible) GTEST_SKIP() << "no private mount namespace here: " << *impossible;
  }

  std::map<std::string, std::string> env(int port) {
    std::map<std::string, std::string> e = serviceEnv("ok", kSecret, port, ws.path + "/root");
    e["VORNA_LOG"] = "journal";
    e["VORNA_STATE_DIR"] = ws.path + "/state";
    return e;
  }
};

TEST_F(JournaldLog, LinesCarryPriorityAndAJobsFields) {
  run(true, [&] {
    const int port = freePort();
    BotProcess bot(env(port));
    ASSERT_TRUE(waitForEntry("vorna-bot listening on 127.0.0.1:" + std::to_string(port) + " ")) << bot.log();
    ASSERT_EQ(e2e::deliverSigned(port, kSecret, "issue_comment",
                                 e2e::issueCommentDelivery(git.repoURL("acme/api"), 12, "@vorna look")),
              202);
    ASSERT_TRUE(waitForEntry("[job acme/api#12] done in ")) << bot.log();
    const std::vector<boost::json::object> entries = serviceEntries();

    auto started = entryStarting(entries, "vorna-bot listening on");
    ASSERT_TRUE(started);
    EXPECT_EQ(field(*started, "PRIORITY"), "6");
    EXPECT_EQ(field(*started, "_TRANSPORT"), "journal");
    EXPECT_EQ(field(*started, "VORNA_JOB"), "") << "a line outside any job carries no job";
    // Without VORNA_ALLOWED_USERS and the push gate the start-up warns.
    auto warning = entryStarting(entries, "warning: VORNA_ALLOWED_USERS is not set");
    ASSERT_TRUE(warning);
    EXPECT_EQ(field(*warning, "PRIORITY"), "4");

    // Every line the job's worker wrote carries the job; the first job in the journal is number 1.
    int jobLines = 0;
    for (const auto& e : entries) {
      const std::string message = field(e, "MESSAGE");
      // No timestamp of the service's own: the journal keeps the time.
      EXPECT_FALSE(std::regex_search(message, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << message;
      const bool ofTheJob = message.rfind("[job acme/api#12] ", 0) == 0 || message.rfind("$ (cwd=", 0) == 0;
      if (!ofTheJob) continue;
      jobLines++;
      EXPECT_EQ(field(e, "VORNA_JOB"), "1") << message;
      EXPECT_EQ(field(e, "VORNA_REPOSITORY"), "acme/api") << message;
      EXPECT_EQ(field(e, "VORNA_ITEM"), "acme/api#12") << message;
    }
    EXPECT_GE(jobLines, 3) << "starting, the clone and done";
    // Nothing went to standard error instead.
    EXPECT_EQ(bot.log(), "");
  });
}

TEST_F(JournaldLog, AFatalLineIsCritical) {
  run(true, [&] {
    std::map<std::string, std::string> e = env(freePort());
    e["VORNA_REQUIRE_PUSH"] = "sometimes";
    BotProcess bot(e);
    EXPECT_EQ(bot.waitExit(), 1);
    auto fatal = entryStarting(serviceEntries(), "invalid VORNA_REQUIRE_PUSH=\"sometimes\"");
    ASSERT_TRUE(fatal) << bot.log();
    EXPECT_EQ(field(*fatal, "PRIORITY"), "2");
  });
}

// Without a journal to take them, the lines go to standard error, and the
// first failure says why, once.
TEST_F(JournaldLog, WithoutJournaldLinesGoToStandardError) {
  run(false, [&] {
    const int port = freePort();
    BotProcess bot(env(port));
    ASSERT_TRUE(bot.waitForLog("vorna-bot listening on 127.0.0.1:" + std::to_string(port) + " "))
        << bot.log();
    EXPECT_EQ(occurrences(bot.log(), "warning: cannot write to the journal (VORNA_LOG=journal): "), 1u)
        << bot.log();
  });
}

}  // namespace
