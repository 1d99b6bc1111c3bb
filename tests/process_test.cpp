#include "run/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

// Runs the test body in another working directory, then goes back.
struct ChangeDir {
  fs::path old = fs::current_path();
  explicit ChangeDir(const std::string& dir) { fs::current_path(dir); }
  ~ChangeDir() { fs::current_path(old); }
};

SpawnOptions captured(std::string program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.env = currentEnvironment();
  o.captureOutput = true;
  return o;
}

// The message without the log header "YYYY/MM/DD HH:MM:SS ".
std::string message(const std::string& line) {
  return line.size() > 20 ? line.substr(20) : line;
}

// Neither gone nor a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool waitGone(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(RunShell, successReturnsNothingAndDropsOutput) {
  TempDir tmp;
  LogCapture log;
  EXPECT_TRUE(runShell(tmp.path, "sh", {"-c", "echo warning: something >&2"}).ok());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(message(log.lines()[0]), "$ (cwd=" + tmp.path + ") sh -c echo warning: something >&2\n");
}

TEST(RunShell, failureCarriesStatusAndOutputInOrder) {
  TempDir tmp;
  LogCapture log;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {"false", {}, "false : exit status 1\n"},
      {"sh", {"-c", "exit 3"}, "sh -c exit 3: exit status 3\n"},
      {"sh",
       {"-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 2"},
       "sh -c echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 2: exit status "
       "2\nout1\nerr1\nout2\nerr2\n"},
      {"sh", {"-c", "kill -TERM $$"}, "sh -c kill -TERM $$: signal: terminated\n"},
      {"sh", {"-c", "kill -KILL $$"}, "sh -c kill -KILL $$: signal: killed\n"},
  };
  for (const Case& c : cases) {
    Status st = runShell(tmp.path, c.name, c.args);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().message, c.text);
  }
}

TEST(RunShell, missingProgramLogsOnlyTheCommandLine) {
  TempDir tmp;
  LogCapture log;
  Status st = runShell(tmp.path, "nosuchprog", {"clone", "x"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "nosuchprog clone x: exec: \"nosuchprog\": executable file not found in $PATH\n");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(message(log.lines()[0]), "$ (cwd=" + tmp.path + ") nosuchprog clone x\n");
}

TEST(RunShell, missingDirectory) {
  LogCapture log;
  Status st = runShell("/x/y", "true", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "true : chdir /x/y: no such file or directory\n");
}

TEST(RunShell, argumentsWithBlanksStayWhole) {
  TempDir tmp;
  LogCapture log;
  Status st =
      runShell(tmp.path, "sh", {"-c", "printf '%s|' \"$#\" \"$@\"; exit 1", "argv0", "a b", "", "c  d"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.substr(st.error().message.find('\n') + 1), "3|a b||c  d|");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(message(log.lines()[0]),
            "$ (cwd=" + tmp.path + ") sh -c printf '%s|' \"$#\" \"$@\"; exit 1 argv0 a b  c  d\n");
}

TEST(RunShell, pwdIsTheAbsoluteDirectory) {
  TempDir tmp;
  fs::create_directories(tmp.path + "/sub/deeper");
  LogCapture log;
  ChangeDir in(tmp.path);
  // printenv fails for the unset name after printing PWD, so the output shows up in the error.
  Status st = runShell("sub/./deeper/..", "printenv", {"PWD", "VORNA_TEST_SURELY_UNSET"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "printenv PWD VORNA_TEST_SURELY_UNSET: exit status 1\n" + fs::current_path().string() + "/sub\n");
}

TEST(RunShell, deadlineKills) {
  TempDir tmp;
  LogCapture log;
  Status st = runShell(tmp.path, "sleep", {"30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "sleep 30: signal: killed\n");
}

TEST(RunProcess, stdinIsTheNullDevice) {
  // Our own standard input becomes a pipe for the moment, so inheriting it would show.
  int saved = ::dup(0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::dup2(p[0], 0);
  ProcessOutcome out = runProcess(captured("readlink", {"/proc/self/fd/0"}));
  ::dup2(saved, 0);
  ::close(saved);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(out.success()) << out.failureText();
  EXPECT_EQ(out.output, "/dev/null\n");
}

TEST(RunProcess, noDescriptorAboveTwoLeaks) {
  // Neither is close-on-exec, like the sockets of the HTTP server.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(sock, 100), 100);

  ProcessOutcome out = runProcess(captured("sh", {"-c", "ls /proc/$$/fd; true"}));
  ::close(sock);
  ::close(file);
  ::close(100);
  ASSERT_TRUE(out.success()) << out.failureText();
  std::set<std::string> fds;
  for (const std::string& fd : testing_support::lines(out.output)) {
    if (!fd.empty()) fds.insert(fd);
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << out.output;
}

TEST(RunProcess, environmentIsExactlyTheGivenOne) {
  Result<std::string> env = lookPath("env", std::getenv("PATH"));
  ASSERT_TRUE(env.ok());
  SpawnOptions o;
  o.program = env.value();
  o.env = {"A=1", "B=two words"};
  o.captureOutput = true;
  ProcessOutcome out = runProcess(o);
  ASSERT_TRUE(out.success()) << out.failureText();
  EXPECT_EQ(out.output, "A=1\nB=two words\n");

  // The program is looked up on the PATH of the given environment, not the service's.
  o.program = "env";
  out = runProcess(o);
  ASSERT_TRUE(out.startError.has_value());
  EXPECT_EQ(out.failureText(), "exec: \"env\": executable file not found in $PATH");
}

TEST(RunProcess, deadlineKillsTheWholeGroup) {
  TempDir tmp;
  const std::string pidFile = tmp.path + "/grandchild.pid";
  SpawnOptions o = captured("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; wait"});
  o.newProcessGroup = true;
  ProcessOutcome out = runProcess(o, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_TRUE(out.deadlineKilled);
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(out.failureText(), "signal: killed");

  pid_t grandchild = std::atoi(testing_support::readFile(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(waitGone(grandchild));
  if (running(grandchild)) ::kill(grandchild, SIGKILL);
}

// With a grace the deadline asks first: SIGTERM to the group, SIGKILL only for
// what still runs once the grace is over, and however the child then ends the
// run is the deadline's, with the text of a kill at once.
TEST(RunProcess, deadlineWithAGraceSendsSigtermFirst) {
  struct Case {
    const char* name;
    std::string onTerm;  // the child's trap for SIGTERM; empty: the default action
    std::chrono::milliseconds grace;
    bool killed;     // SIGKILL was needed
    int exitSignal;  // 0: exited with status 0
  };
  const std::vector<Case> cases = {
      {"ignores SIGTERM", "echo term >> \"$0\"", std::chrono::milliseconds(500), true, SIGKILL},
      {"exits 0 on SIGTERM", "echo term >> \"$0\"; exit 0", std::chrono::seconds(60), false, 0},
      {"dies of SIGTERM", "", std::chrono::seconds(60), false, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string termFile = tmp.path + "/term";
    const std::string pidFile = tmp.path + "/grandchild.pid";
    std::string script = "sleep 30 & echo $! > " + pidFile + "; ";
    if (!c.onTerm.empty()) script += "trap '" + c.onTerm + "' TERM; ";
    script += ": > " + tmp.path + "/ready; while :; do sleep 0.1; done";
    SpawnOptions o = captured("sh", {"-c", script, termFile});
    o.newProcessGroup = true;
    o.deadlineGrace = c.grace;
    const auto started = std::chrono::steady_clock::now();
    ProcessOutcome out = runProcess(o, started + std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(fs::exists(tmp.path + "/ready")) << "the deadline came before the script was set up";
    EXPECT_TRUE(out.deadlineTerminated);
    EXPECT_TRUE(out.endedByDeadline());
    EXPECT_EQ(out.deadlineKilled, c.killed);
    EXPECT_FALSE(out.success());
    EXPECT_EQ(out.failureText(), "signal: killed");
    if (c.exitSignal == 0) {
      EXPECT_TRUE(out.exited);
      EXPECT_EQ(out.exitCode, 0);
    } else {
      EXPECT_EQ(out.signal, c.exitSignal);
    }
    if (!c.onTerm.empty()) {
      EXPECT_EQ(testing_support::readFile(termFile), "term\n");
    }
    // A child that ends on SIGTERM is not waited for to the end of the grace.
    if (!c.killed) {
      EXPECT_LT(took, c.grace);
    }
    // The group got the signals, the background sleep too.
    pid_t grandchild = std::atoi(testing_support::readFile(pidFile).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(waitGone(grandchild));
    if (running(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

TEST(RunProcess, grandchildHoldingThePipeDoesNotBlock) {
  // The child exits at once; its background sleep keeps the write end open.
  ProcessOutcome out = runProcess(captured("sh", {"-c", "sleep 30 & echo $!"}));
  ASSERT_TRUE(out.success()) << out.failureText();
  pid_t grandchild = std::atoi(out.output.c_str());
  ASSERT_GT(grandchild, 0) << out.output;
  EXPECT_TRUE(running(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, chattyChildCompletes) {
  ProcessOutcome out = runProcess(
      captured("sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo end"}));
  ASSERT_TRUE(out.success()) << out.failureText();
  ASSERT_EQ(out.output.size(), 6000004u);
  EXPECT_EQ(out.output.substr(out.output.size() - 4), "end\n");
}

TEST(RunProcess, relativeProgramFoundInTheCurrentDirectoryRunsInAnother) {
  TempDir tmp;
  fs::create_directories(tmp.path + "/work");
  testing_support::writeFile(tmp.path + "/tool", "#!/bin/sh\npwd\n", 0755);
  ChangeDir in(tmp.path);
  SpawnOptions o = captured("tool", {});
  setEnv(o.env, "PATH", ":/usr/bin:/bin");
  o.dir = "work";
  ProcessOutcome out = runProcess(o);
  ASSERT_TRUE(out.success()) << out.failureText();
  EXPECT_EQ(out.output, fs::current_path().string() + "/work\n");
}

TEST(ProcessOutcome, failureText) {
  auto exited = [](int code) {
    ProcessOutcome o;
    o.exited = true;
    o.exitCode = code;
    return o;
  };
  auto signaled = [](int sig, bool core) {
    ProcessOutcome o;
    o.signal = sig;
    o.coreDumped = core;
    return o;
  };
  ProcessOutcome startFailed;
  startFailed.startError = makeError("chdir /x: not a directory");
  ProcessOutcome waitFailed;
  waitFailed.waitError = makeError("wait: no child processes; exit status unknown");
  const std::pair<ProcessOutcome, std::string> cases[] = {
      {exited(0), ""},
      {exited(1), "exit status 1"},
      {exited(128), "exit status 128"},
      {signaled(SIGKILL, false), "signal: killed"},
      {signaled(SIGTERM, false), "signal: terminated"},
      {signaled(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {signaled(SIGABRT, true), "signal: aborted (core dumped)"},
      {signaled(SIGHUP, false), "signal: hangup"},
      {startFailed, "chdir /x: not a directory"},
      {waitFailed, "wait: no child processes; exit status unknown"},
  };
  for (const auto& [outcome, text] : cases) {
    EXPECT_EQ(outcome.failureText(), text);
    EXPECT_EQ(outcome.success(), text.empty()) << text;
  }
}

TEST(LookPath, searchesEntriesInOrder) {
  TempDir a, b;
  testing_support::writeFile(a.path + "/plain", "not a program\n", 0644);
  testing_support::writeFile(b.path + "/plain", "#!/bin/sh\n", 0755);
  testing_support::writeFile(b.path + "/prog", "#!/bin/sh\n", 0755);
  testing_support::writeFile(a.path + "/prog", "#!/bin/sh\n", 0755);
  fs::create_directories(a.path + "/dir");
  const std::string both = "/nonexistent:" + a.path + ":" + b.path;
  struct Case {
    std::string name, path, found;
  };
  const Case cases[] = {
      {"prog", both, a.path + "/prog"},
      {"plain", both, b.path + "/plain"},  // not executable in a: skipped
      {"prog", b.path + ":" + a.path, b.path + "/prog"},
      {a.path + "/plain", "", ""},  // with a slash: used as is, but must be executable
      {b.path + "/prog", "", b.path + "/prog"},
      {"dir", a.path, ""},
      {"prog", "", ""},
      {"", both, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = lookPath(c.name, c.path);
    if (c.found.empty()) {
      EXPECT_FALSE(r.ok()) << c.name << " on " << c.path;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << " on " << c.path;
      EXPECT_EQ(r.value(), c.found);
    }
  }
  Result<std::string> missing = lookPath("nosuchprog", both);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "exec: \"nosuchprog\": executable file not found in $PATH");
}

TEST(LookPath, emptyEntryMeansTheCurrentDirectory) {
  TempDir tmp;
  testing_support::writeFile(tmp.path + "/prog", "#!/bin/sh\n", 0755);
  ChangeDir in(tmp.path);
  for (const std::string path : {"", ":", "/nonexistent:", ":/nonexistent", "/nonexistent::/bin"}) {
    Result<std::string> r = lookPath("prog", path);
    if (path.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << path;
      EXPECT_EQ(r.value(), "./prog");
    }
  }
}

TEST(Env, setEnvReplacesEveryValueAndAppends) {
  std::vector<std::string> env = {"PWD=/a", "HOME=/root", "PWDX=keep", "PWD=/b", "PATH=/bin"};
  setEnv(env, "PWD", "/c");
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/root", "PWDX=keep", "PATH=/bin", "PWD=/c"}));

  std::vector<std::string> current = currentEnvironment();
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(std::find(current.begin(), current.end(), std::string("PATH=") + path), current.end());
}

namespace {

// The lines of a child's standard output, as runProcess hands them over.
TEST(RunProcessLines, eachLineAsItComesStandardErrorApartLongLinesDropped) {
  TempDir tmp;
  const std::string seen = tmp.path + "/seen";
  // The child goes on only once the test has had its first line: output is
  // read while it runs, not when it ends.
  const std::string script = "echo first; i=0; while [ ! -e '" + seen +
                             "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done;"
                             "[ -e '" +
                             seen +
                             "' ] && echo went on || echo not read while running;"
                             "echo to-stderr >&2; printf 'two '; sleep 0.05; printf 'reads\\r\\n';"
                             "head -c 1100000 /dev/zero | tr '\\0' x; echo; printf 'no line feed'";
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.env = currentEnvironment();
  std::vector<std::string> lines;
  o.onOutputLine = [&](std::string_view line) {
    lines.emplace_back(line);
    if (line == "first") testing_support::writeFile(seen, "");
  };
  ProcessOutcome outcome = runProcess(o);
  EXPECT_TRUE(outcome.success()) << outcome.failureText();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "went on", "two reads", "no line feed"}));
  EXPECT_EQ(outcome.droppedLines, 1u);
  EXPECT_TRUE(outcome.output.empty());
}

}  // namespace
