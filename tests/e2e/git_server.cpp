#include "git_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace e2e {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::writeFile;

const char* const kSshd = "/usr/sbin/sshd";

// Every git the harness runs itself ignores the machine's and the user's git
// configuration, so that e.g. init.defaultBranch or signing cannot interfere.
const std::map<std::string, std::string>& gitEnv() {
  static const std::map<std::string, std::string> env = {
      {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_TERMINAL_PROMPT", "0"}};
  return env;
}

std::vector<std::string> gitArgs(std::vector<std::string> args) {
  std::vector<std::string> out = {"git",
                                  "-c",
                                  std::string("user.name=") + GitServer::kAuthorName,
                                  "-c",
                                  std::string("user.email=") + GitServer::kAuthorEmail,
                                  "-c",
                                  "commit.gpgsign=false"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Paths end up unquoted in sshd_config, in URLs and in a shell command.
bool plainPath(const std::string& p) {
  for (unsigned char c : p)
    if (!std::isalnum(c) && !std::strchr("/._-", c)) return false;
  return true;
}

bool validRepoName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || !plainPath(name)) return false;
  std::istringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// True when a connection to the port gets an SSH banner. Reading it also means
// the listener has taken the connection on, so its process is not still
// pending when the server is stopped right away.
bool answersSsh(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string banner;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (banner.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      banner.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return banner.rfind("SSH-2.0-", 0) == 0;
}

struct ProcId {
  int pid;
  std::string start;  // start time from /proc/PID/stat, to tell a reused pid apart
};

// Parent pid and start time of a process, from /proc/PID/stat.
bool procStat(int pid, int* ppid, std::string* start) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream fields(stat.substr(paren + 2));
  std::vector<std::string> f;
  std::string x;
  while (fields >> x) f.push_back(x);
  // Fields after the name: state(3) ppid(4) ... starttime(22).
  if (f.size() < 20) return false;
  *ppid = std::atoi(f[1].c_str());
  *start = f[19];
  return true;
}

// The connection processes of an sshd and everything below them: they leave
// the listener's process group (setsid), so only the parent links tell.
std::vector<ProcId> descendants(int root) {
  std::map<int, std::vector<ProcId>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::atoi(name.c_str()), ppid = 0;
    std::string start;
    if (procStat(pid, &ppid, &start)) children[ppid].push_back({pid, start});
  }
  std::vector<ProcId> out;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    for (const auto& c : children[p]) {
      out.push_back(c);
      todo.push_back(c.pid);
    }
  }
  return out;
}

bool sameProcess(const ProcId& p) {
  int ppid;
  std::string start;
  return procStat(p.pid, &ppid, &start) && start == p.start && processAlive(p.pid);
}

// sshd refuses any login to an account whose password field starts with "!"
// unless PAM decides instead. Only root can read the shadow entry, and only a
// root sshd looks at it.
bool accountLockedForSshd(const std::string& user) {
  if (::geteuid() != 0) return false;
  struct spwd* sp = ::getspnam(user.c_str());
  return sp && sp->sp_pwdp && sp->sp_pwdp[0] == '!';
}

}  // namespace

GitServer::GitServer() {
  if (!start()) stop();
}

GitServer::~GitServer() {
  stop();
}

bool GitServer::fail(const std::string& what) {
  if (!error_.empty()) error_ += "\n";
  error_ += what;
  return false;
}

bool GitServer::start() {
  struct passwd* pw = ::getpwuid(::geteuid());
  if (!pw || !pw->pw_name) return fail("GitServer: no user name for uid " + std::to_string(::geteuid()));
  user_ = pw->pw_name;
  if (::access(kSshd, X_OK) != 0)
    return fail(std::string("GitServer: ") + kSshd + " is missing (install openssh-server)");
  if (!plainPath(dir()))
    return fail("GitServer: the temporary directory " + dir() +
                " has characters that cannot go into sshd_config or URLs; set TMPDIR");

  const std::string hostKey = dir() + "/host_key";
  keyPath_ = dir() + "/client_key";
  knownHostsPath_ = dir() + "/known_hosts";
  logPath_ = dir() + "/sshd.log";
  for (const auto& key : {hostKey, keyPath_}) {
    auto r = runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key}, {}, "", 30s);
    if (!r.ok()) return fail("GitServer: ssh-keygen failed: " + r.describe());
  }
  writeFile(dir() + "/authorized_keys", "restrict " + readFile(keyPath_ + ".pub"), 0600);
  std::istringstream hostPub(readFile(hostKey + ".pub"));
  std::string keyType, keyData;
  hostPub >> keyType >> keyData;
  if (keyData.empty()) return fail("GitServer: no host public key in " + hostKey + ".pub");
  fs::create_directories(dir() + "/repos");

  if (::geteuid() == 0) {
    // A root sshd chroots its unprivileged half here; a fresh machine where
    // sshd never ran as a service lacks it. Parallel tests may race to make it.
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
      return fail(std::string("GitServer: cannot create /run/sshd: ") + std::strerror(errno));
  }
  const bool usePam = accountLockedForSshd(user_);

  // The port was free a moment ago; another test may take it first, then sshd
  // fails to bind and we try another one.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    port_ = testing_support::freePort();
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
    std::ostringstream cfg;
    cfg << "# Written by the end-to-end test harness; nothing from /etc/ssh is read.\n"
        << "ListenAddress 127.0.0.1:" << port_ << "\n"
        << "HostKey " << hostKey << "\n"
        << "PidFile " << dir() << "/sshd.pid\n"
        << "AuthorizedKeysFile " << dir() << "/authorized_keys\n"
        << "AllowUsers " << user_ << "\n"
        << "AuthenticationMethods publickey\n"
        << "PubkeyAuthentication yes\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "HostbasedAuthentication no\n"
        << "PermitEmptyPasswords no\n"
        << "PermitRootLogin prohibit-password\n"
        << "StrictModes no\n"
        << "UsePAM " << (usePam ? "yes" : "no") << "\n"
        << "UseDNS no\n"
        << "PermitUserEnvironment no\n"
        << "PermitUserRC no\n"
        << "PermitTTY no\n"
        << "X11Forwarding no\n"
        << "AllowTcpForwarding no\n"
        << "AllowAgentForwarding no\n"
        << "AllowStreamLocalForwarding no\n"
        << "PermitTunnel no\n"
        << "PrintMotd no\n"
        << "PrintLastLog no\n"
        << "LoginGraceTime 30\n"
        << "MaxStartups 50\n"
        << "LogLevel VERBOSE\n";
    const std::string config = dir() + "/sshd_config";
    writeFile(config, cfg.str(), 0600);
    writeFile(knownHostsPath_, "[127.0.0.1]:" + std::to_string(port_) + " " + keyType + " " + keyData + "\n",
              0600);

    const size_t logStart = readFile(logPath_).size();
    std::vector<std::string> args = {kSshd, "-D", "-e", "-f", config};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test even when the test is killed and no destructor runs.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) _exit(127);
      ::setpgid(0, 0);
      int nul = ::open("/dev/null", O_RDONLY);
      int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(nul, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close_range(3, ~0U, 0);
      ::execve(kSshd, argp.data(), environ);
      _exit(127);
    }
    if (pid_ < 0) {
      pid_ = -1;
      return fail(std::string("GitServer: fork: ") + std::strerror(errno));
    }

    bool exited = false;
    int status = 0;
    bool up = waitUntil(
        [&] {
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited = true;
            return true;
          }
          return readFile(logPath_).find(listening, logStart) != std::string::npos;
        },
        15s);
    if (exited) {
      pid_ = -1;
      std::string attemptLog = readFile(logPath_).substr(logStart);
      if (attemptLog.find("Address already in use") != std::string::npos && attempt < 5) continue;
      return fail("GitServer: sshd exited at start-up (status " + std::to_string(status) +
                  ")\n--- sshd log (" + logPath_ + ") ---\n" + readFile(logPath_));
    }
    // The listening line proves that this sshd, not another test's, owns the port.
    if (up && answersSsh(port_)) return true;
    return fail("GitServer: sshd did not listen on 127.0.0.1:" + std::to_string(port_) +
                " in time\n--- sshd log (" + logPath_ + ") ---\n" + readFile(logPath_));
  }
  return fail("GitServer: no free port after 5 attempts\n--- sshd log ---\n" + readFile(logPath_));
}

void GitServer::stop() {
  if (pid_ <= 0) return;
  // Connections that are just closing end on their own. The rest are ended
  // while the listener still lives to reap them: orphans would go to init, and
  // not every init reaps.
  if (!waitUntil([&] { return descendants(pid_).empty(); }, 1s)) {
    std::vector<ProcId> below = descendants(pid_);
    for (const auto& p : below)
      if (sameProcess(p)) ::kill(p.pid, SIGTERM);
    for (const auto& p : below)
      if (!waitUntil([&] { return !sameProcess(p); }, 2s)) ::kill(p.pid, SIGKILL);
  }
  ::kill(pid_, SIGTERM);
  int status;
  if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string GitServer::sshCommand() const {
  return "ssh -F none -i " + keyPath_ +
         " -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + knownHostsPath_ +
         " -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes -o ConnectTimeout=10 -p " +
         std::to_string(port_);
}

std::string GitServer::repoPath(const std::string& name) const {
  return dir() + "/repos/" + name + ".git";
}

std::string GitServer::repoURL(const std::string& name) const {
  return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + repoPath(name);
}

bool GitServer::createRepo(const std::string& name) {
  if (!validRepoName(name)) return fail("createRepo: bad repository name '" + name + "'");
  const std::string bare = repoPath(name);
  std::error_code ec;
  if (fs::exists(bare, ec)) return fail("createRepo: " + bare + " exists already");
  fs::create_directories(fs::path(bare).parent_path(), ec);

  std::string tmpl = dir() + "/work-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(std::string("createRepo: mkdtemp: ") + std::strerror(errno));
  const std::string work = tmpl;
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } cleanup{work};

  auto git = [&](std::vector<std::string> args, const std::string& cwd) {
    auto r = runProcess(gitArgs(std::move(args)), gitEnv(), cwd, 30s);
    if (!r.ok()) fail("createRepo: " + r.describe());
    return r.ok();
  };
  if (!git({"init", "-q", "--bare", "--initial-branch=main", bare}, "")) return false;
  if (!git({"init", "-q", "--initial-branch=main", work}, "")) return false;
  writeFile(work + "/README", "# " + name + "\n\nA repository for end-to-end tests.\n");
  if (!git({"add", "README"}, work) || !git({"commit", "-q", "-m", "Initial commit"}, work)) return false;
  if (!git({"checkout", "-q", "-b", "feature-x"}, work)) return false;
  writeFile(work + "/feature.txt", "Work on feature x.\n");
  if (!git({"add", "feature.txt"}, work) || !git({"commit", "-q", "-m", "Add feature x"}, work)) return false;
  return git({"push", "-q", bare, "main", "feature-x"}, work);
}

bool GitServer::commitFiles(const std::string& name, const std::string& from, const std::string& branch,
                            const std::map<std::string, std::string>& files) {
  std::string tmpl = dir() + "/work-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(std::string("commitFiles: mkdtemp: ") + std::strerror(errno));
  const std::string work = tmpl + "/clone";
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } cleanup{tmpl};
  auto git = [&](std::vector<std::string> args, const std::string& cwd) {
    auto r = runProcess(gitArgs(std::move(args)), gitEnv(), cwd, 30s);
    if (!r.ok()) fail("commitFiles: " + r.describe());
    return r.ok();
  };
  if (!git({"clone", "-q", "--branch", from, repoPath(name), work}, "")) return false;
  for (const auto& [path, content] : files) {
    std::error_code ec;
    fs::create_directories(fs::path(work + "/" + path).parent_path(), ec);
    writeFile(work + "/" + path, content);
  }
  if (!git({"add", "-A"}, work) || !git({"commit", "-q", "-m", "Add files"}, work)) return false;
  return git({"push", "-q", "origin", "HEAD:refs/heads/" + branch}, work);
}

std::string GitServer::branchHead(const std::string& name, const std::string& branch) const {
  auto r = runProcess(
      {"git", "--git-dir=" + repoPath(name), "rev-parse", "--verify", "-q", "refs/heads/" + branch}, gitEnv(),
      "", 30s);
  if (!r.ok()) return "";
  std::string sha = r.output;
  while (!sha.empty() && (sha.back() == '\n' || sha.back() == '\r')) sha.pop_back();
  return sha;
}

bool GitServer::deleteBranch(const std::string& name, const std::string& branch) {
  if (branchHead(name, branch).empty())
    return fail("deleteBranch: " + repoPath(name) + " has no branch '" + branch + "'");
  auto r = runProcess({"git", "--git-dir=" + repoPath(name), "update-ref", "-d", "refs/heads/" + branch},
                      gitEnv(), "", 30s);
  if (!r.ok()) return fail("deleteBranch: " + r.describe());
  return true;
}

std::string GitServer::log() const {
  return logPath_.empty() ? "" : readFile(logPath_);
}

}  // namespace e2e
