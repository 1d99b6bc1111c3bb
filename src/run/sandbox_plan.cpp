/*
 * Gathers from the settings and the process's environment what a job's sandbox is made of, then
 * tries the result out in short-lived sandboxes. sandboxPlan resolves programs, home and hidden
 * directories to real paths and collects the files of the home that must show empty. Both probes
 * start from that plan, make a scratch workspace under the workspace root, run commands through
 * runProcess with a JobSandbox attached, and turn a failure into an error that names the setting
 * concerned. Whether bubblewrap knows --size is remembered for the whole process behind a mutex.
 */
#include "run/sandbox_plan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "run/byte_relay.h"
#include "run/egress_proxy.h"
#include "run/process.h"
#include "run/sandbox.h"
#include "run/workspace.h"

namespace fs = std::filesystem;

namespace {

// Trailing blanks go first, or a text ending in a newline would give an empty last line:
// "a\nb\r\n" is cut to "a\nb", which gives "b".
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// What of ~/.ssh a job may read: its configuration, the hosts' keys and
// public keys; everything else may be a key.
bool readableSshFile(const std::string& name) {
  // rfind(x, 0) == 0 is a prefix test, so known_hosts.old passes as known_hosts does, while config
  // must match in full.
  return name == "config" || name.rfind("known_hosts", 0) == 0 || name.rfind("authorized_keys", 0) == 0 ||
         name.ends_with(".pub");
}

// Searches the first 256 bytes for a key's marker. The words before "PRIVATE KEY" differ by key
// type (RSA, OPENSSH), so the common part may stand anywhere in them; PuTTY's marker must come
// first.
bool holdsPrivateKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than 256 bytes fails the read but still sets gcount, so this drops the padding.
  // A file that cannot be opened leaves an empty head and counts as no key.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find("PRIVATE KEY") != std::string::npos || head.rfind("PuTTY-User-Key-File", 0) == 0;
}

// The service user's home as its passwd entry has it, for when HOME is no help.
std::string passwdHome() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_dir && pw->pw_dir[0] == '/' ? resolvedPath(pw->pw_dir) : "";
}

// What goes into sshKeys goes into secretFiles too, so a key handed to the SSH agent still shows
// empty inside. Without a ~/.ssh the iterator's constructor sets ec and the loop never starts.
void findSecrets(const std::string& home, SandboxPlan& plan) {
  if (home.empty() || home == "/") return;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home + "/.ssh", ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 3) it.disable_recursion_pending();
    // An error code of its own: a failed type check skips one entry, whereas an error in ec ends
    // the walk.
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc) || readableSshFile(it->path().filename().string())) continue;
    // is_regular_file follows links, so a link to a key gets here; the target is recorded, as
    // bubblewrap mounts on the place a path resolves to.
    const std::string path = resolvedPath(it->path().string());
    plan.secretFiles.push_back(path);
    if (holdsPrivateKey(path)) plan.sshKeys.push_back(path);
  }
}

// With the shared journal, the files libpq takes its password from: readable
// by the service's user, and so by its jobs, which must not open the database.
void hidePasswordFiles(const std::string& home, SandboxPlan& plan) {
  std::vector<std::string> files;
  for (const char* variable : {"PGPASSFILE", "PGSERVICEFILE"})
    if (std::string path = envOr(variable, ""); !path.empty()) files.push_back(path);
  // The default files are added even when the variables name others, since both may exist; those
  // that do not are dropped below.
  if (!home.empty() && home != "/")
    for (const char* name : {"/.pgpass", "/.pg_service.conf"}) files.push_back(home + name);
  for (const std::string& file : files) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) plan.secretFiles.push_back(resolvedPath(file));
  }
}

// Whether this bubblewrap sizes a tmpfs (--size, from 0.10 on), asked once
// per program file: every job makes a plan.
bool bwrapHasSize(const std::string& bwrap) {
  static std::mutex mu;
  static std::map<std::string, bool> known;
  // Held while bubblewrap runs, so that jobs planning at the same time wait for one answer instead
  // of each starting the program.
  std::lock_guard lock(mu);
  if (auto it = known.find(bwrap); it != known.end()) return it->second;
  SpawnOptions help;
  help.program = bwrap;
  help.args = {"--help"};
  help.env = currentEnvironment();
  help.captureOutput = true;
  ProcessOutcome ran = runProcess(help, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const bool has = ran.output.find("--size") != std::string::npos;
  // A "no" is remembered as well, and the key is only the path: a bubblewrap replaced under the
  // same path is not asked again before the service restarts.
  known[bwrap] = has;
  return has;
}

}  // namespace

Result<SandboxPlan> sandboxPlan(const Config& cfg) {
  SandboxPlan plan;
  Result<std::string> bwrap = lookPath("bwrap", envOr("PATH", ""));
  if (!bwrap.ok()) return makeError("bubblewrap is not installed (" + bwrap.error().message + ")");
  plan.bwrap = resolvedPath(bwrap.value());
  plan.tmpBytes = cfg.JobTmpBytes;
  // The size test comes first, so bubblewrap is not run for its help text when /tmp is unbounded.
  plan.bwrapHasSize = plan.tmpBytes > 0 && bwrapHasSize(plan.bwrap);
  plan.tasks = cfg.JobTasks;
  if (plan.tasks > 0) {
    // util-linux, which every Debian system has.
    Result<std::string> prlimit = lookPath("prlimit", envOr("PATH", ""));
    if (!prlimit.ok())
      return makeError("VORNA_JOB_TASKS needs prlimit (util-linux): " + prlimit.error().message);
    plan.prlimit = resolvedPath(prlimit.value());
  }
  const std::string home = envOr("HOME", "");
  if (!home.empty() && home[0] == '/') plan.home = resolvedPath(home);
  // Tested after resolving, so that a HOME that is a link to "/" also counts as no home.
  if (plan.home == "/") plan.home.clear();
  // An empty plan.home means only that the job gets no home of its own; the user's keys then still
  // lie in the passwd home and have to be found there.
  findSecrets(plan.home.empty() ? passwdHome() : plan.home, plan);
  if (!cfg.JournalURL.empty()) hidePasswordFiles(plan.home.empty() ? passwdHome() : plan.home, plan);
  // Settings left empty add nothing, except the workspace root, which falls back to the temporary
  // directory just as the probes' scratch directories do.
  for (const std::string& dir :
       {cfg.StateDir, cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot, cfg.RepoCache,
        std::string("/etc/vorna-bot")})
    if (!dir.empty()) plan.hidden.push_back(resolvedPath(dir));
  return plan;
}

Status probeSandbox(const Config& cfg) {
  auto cannot = [](const std::string& reason) {
    return makeError("VORNA_SANDBOX=bwrap, but no sandbox can be made here: " + reason);
  };
  Result<SandboxPlan> plan = sandboxPlan(cfg);
  if (!plan.ok()) return cannot(plan.error().message);
  const std::string root = cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot;
  std::string scratch = root + "/.vorna-sandbox-probe-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so from here on scratch names the directory made.
  if (!::mkdtemp(scratch.data())) return cannot("mkdtemp " + scratch + ": " + errnoText(errno));
  // The block below ends the JobSandbox, whose destructor removes the home inside scratch, before
  // the scratch tree itself is removed.
  Status outcome = okStatus();
  {
    Result<JobSandbox> sandbox = JobSandbox::create(plan.value(), scratch);
    if (!sandbox.ok()) {
      outcome = cannot(sandbox.error().message);
    } else {
      SpawnOptions probe;
      // A program that does nothing, so a failure points to the sandbox and not to the command.
      probe.program = "true";
      probe.dir = scratch;
      probe.env = currentEnvironment();
      probe.captureOutput = true;
      probe.sandbox = &sandbox.value();
      ProcessOutcome ran = runProcess(probe, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      if (!ran.success()) {
        std::string reason = lastLine(ran.output);
        // With no captured line to quote, the way the process ended is the reason given.
        if (reason.empty()) reason = "bwrap: " + ran.failureText();
        outcome = cannot(reason);
      }
    }
  }
  (void)removeOwnTree(scratch);
  return outcome;
}

namespace {

// A listener on 127.0.0.1 that greets each connection with `greeting`, on a
// thread of its own until the object ends.
class Greeter {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. On failure port() stays 0 and no thread starts, which is how the caller can tell.
  explicit Greeter(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        (void)writeAll(client, greeting_);
        ::close(client);
      }
    });
  }
  ~Greeter() {
    // Shutting the listener down wakes the thread blocked in accept4, which then returns. The
    // descriptor is closed only after the join, so the thread cannot accept on a number that has
    // been reused.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

Status probeEgress(const Config& cfg, const std::string& relay) {
  auto cannot = [](const std::string& reason) {
    return makeError("VORNA_EGRESS=allowlist, but egress does not work here: " + reason);
  };
  Result<SandboxPlan> plan = sandboxPlan(cfg);
  if (!plan.ok()) return cannot(plan.error().message);
  const std::string greeting = "vorna-bot egress check\n";
  // Declared before the proxy and so destroyed after it: the listener is there for as long as the
  // proxy may connect to it.
  Greeter allowed(greeting);
  if (allowed.port() == 0) return cannot("cannot listen on 127.0.0.1: " + errnoText(errno));
  const EgressRule rule{"127.0.0.1", false, allowed.port()};
  Result<std::unique_ptr<EgressProxy>> proxy = EgressProxy::start(systemTempDir(), {rule}, false, "check");
  if (!proxy.ok()) return cannot(proxy.error().message);
  const std::string root = cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot;
  std::string scratch = root + "/.vorna-egress-probe-XXXXXX";
  if (!::mkdtemp(scratch.data())) return cannot("mkdtemp " + scratch + ": " + errnoText(errno));
  Status outcome = okStatus();
  {
    Result<JobSandbox> sandbox = JobSandbox::create(plan.value(), scratch);
    if (!sandbox.ok()) {
      outcome = cannot(sandbox.error().message);
    } else {
      // The one rule serves twice: the proxy allows it, and its text names the tunnel that the
      // relay opens inside.
      sandbox->useEgress(SandboxEgress{proxy.value()->socket(), relay, {ruleText(rule)}, "ssh"});
      // Through the relay's tunnel to the allowed listener, then to a host the list does not name.
      auto connect = [&](const std::string& host, int port) {
        SpawnOptions probe;
        probe.program = relay;
        probe.args = {"--egress-connect", kEgressSocketInside, host, std::to_string(port)};
        probe.dir = scratch;
        probe.env = currentEnvironment();
        probe.captureOutput = true;
        probe.sandbox = &sandbox.value();
        return runProcess(probe, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      };
      const ProcessOutcome reached = connect("127.0.0.1", allowed.port());
      // Names under .invalid are reserved never to resolve, so this cannot reach a real host by
      // accident.
      const ProcessOutcome refused = connect("example.invalid", 443);
      // The exact greeting is required besides a clean exit, which proves that the bytes came from
      // this listener. The refusal likewise needs the proxy's 403, so a mere failure to connect or
      // resolve does not pass for one.
      if (!reached.success() || reached.output != greeting) {
        outcome = cannot("the allowed 127.0.0.1:" + std::to_string(allowed.port()) + " was not reached: " +
                         lastLine(reached.output.empty() ? reached.failureText() : reached.output));
      } else if (refused.success() || refused.output.find(" 403 ") == std::string::npos) {
        outcome = cannot("example.invalid:443, which the list does not name, was not refused: " +
                         lastLine(refused.output.empty() ? refused.failureText() : refused.output));
      }
    }
  }
  (void)removeOwnTree(scratch);
  return outcome;
}
