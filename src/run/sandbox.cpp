#include "run/sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/text.h"
#include "run/workspace.h"

namespace fs = std::filesystem;

std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return fs::path(path).lexically_normal().string();
  std::string out = abs.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// path is base or below it.
bool within(const std::string& path, const std::string& base) {
  if (base == "/") return true;
  return path == base ||
         (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Regular files (with their modes), directories and symbolic links; sockets
// and the like are not state to copy.
std::optional<std::string> copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(from, ec);
  if (ec) return from.string() + ": " + ec.message();
  if (fs::is_symlink(st)) {
    fs::copy_symlink(from, to, ec);
  } else if (fs::is_regular_file(st)) {
    fs::copy_file(from, to, ec);
  } else if (fs::is_directory(st)) {
    if (!fs::create_directory(to, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (!ec) fs::permissions(to, st.permissions(), ec);
    if (!ec) {
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
        if (auto failed = copyTree(it->path(), to / it->path().filename())) return failed;
    }
  }
  if (ec) return from.string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace

JobSandbox::JobSandbox(SandboxPlan plan, std::string workspace, std::string jobHome)
    : plan_(std::move(plan)), workspace_(std::move(workspace)), jobHome_(std::move(jobHome)) {}

JobSandbox::JobSandbox(JobSandbox&& other) noexcept
    : plan_(std::move(other.plan_)),
      workspace_(std::move(other.workspace_)),
      jobHome_(std::exchange(other.jobHome_, "")),
      agentSocket_(std::move(other.agentSocket_)),
      readOnly_(std::move(other.readOnly_)),
      egress_(std::move(other.egress_)) {}

JobSandbox::~JobSandbox() {
  if (!jobHome_.empty()) (void)removeOwnTree(jobHome_);
}

Result<JobSandbox> JobSandbox::create(const SandboxPlan& plan, const std::string& workspace) {
  const std::string ws = resolvedPath(workspace);
  if (plan.tmpBytes > 0 && !plan.bwrapHasSize && ::mkdir((ws + "/tmp").c_str(), 0700) != 0 && errno != EEXIST)
    return makeError("sandbox: mkdir " + ws + "/tmp: " + errnoText(errno));
  if (plan.home.empty()) return JobSandbox(plan, ws, "");
  const std::string jobHome = ws + "/home";
  if (::mkdir(jobHome.c_str(), 0700) != 0)
    return makeError("sandbox: mkdir " + jobHome + ": " + errnoText(errno));
  JobSandbox made(plan, ws, jobHome);
  for (const char* name : kHomeCopies) {
    const fs::path from = fs::path(plan.home) / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    if (auto failed = copyTree(from, fs::path(jobHome) / name)) return makeError("sandbox: copy " + *failed);
  }
  return made;
}

std::vector<std::string> JobSandbox::command(const std::string& dir, const std::vector<std::string>& argv,
                                             const std::vector<std::string>& readOnly, int filterFd) const {
  std::vector<std::string> out = {"bwrap",
                                  // Ends with the service, however it ends: the PID namespace goes with it.
                                  "--die-with-parent",
                                  // No terminal to push input into, no signal to the service's group.
                                  "--new-session", "--unshare-pid", "--unshare-ipc", "--cap-drop", "ALL"};
  auto add = [&out](std::initializer_list<std::string> args) { out.insert(out.end(), args); };
  // New user namespaces are kernel surface the agent does not need.
  if (filterFd >= 0) add({"--seccomp", std::to_string(filterFd)});
  add({"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  // A private /tmp that cannot take the machine's memory.
  if (plan_.tmpBytes == 0) {
    add({"--tmpfs", "/tmp"});
  } else if (plan_.bwrapHasSize) {
    add({"--size", std::to_string(plan_.tmpBytes), "--tmpfs", "/tmp"});
  } else {
    add({"--bind", workspace_ + "/tmp", "/tmp"});
  }
  add({"--tmpfs", "/run"});
  // With systemd-resolved the name server's address is a file in /run.
  if (const std::string resolv = resolvedPath("/etc/resolv.conf"); within(resolv, "/run") && resolv != "/run")
    add({"--ro-bind-try", resolv, resolv});
  const bool ownHome = !jobHome_.empty();
  std::vector<std::string> emptied = {"/run"};
  for (const std::string& hidden : plan_.hidden) {
    // Gone anyway: behind the private /tmp or the empty /run, or not in the job's home.
    if (within(hidden, "/tmp") || within(hidden, "/run") || (ownHome && within(hidden, plan_.home)) ||
        hidden == "/")
      continue;
    if (isDirectory(hidden)) {
      add({"--tmpfs", hidden});
      emptied.push_back(hidden);
    }
  }
  if (ownHome) {
    add({"--bind", jobHome_, plan_.home});
    std::error_code ec;
    for (fs::directory_iterator it(plan_.home, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string path = plan_.home + "/" + name;
      bool skip = false;
      for (const char* copied : kHomeCopies) skip = skip || name == copied;
      // What holds a hidden directory, or the job's own workspace, stays out.
      for (const std::string& hidden : plan_.hidden)
        skip = skip || within(hidden, path) || within(path, hidden);
      skip = skip || within(workspace_, path);
      if (skip) continue;
      // A link stays one: bound, it would show what it leads to, hidden or not.
      std::error_code linkEc;
      if (it->is_symlink(linkEc)) {
        const fs::path target = fs::read_symlink(it->path(), linkEc);
        if (!linkEc) add({"--symlink", target.string(), path});
        continue;
      }
      add({"--ro-bind-try", path, path});
    }
  }
  // Usable through the agent, not readable: wherever the home is shown from.
  for (const std::string& secret : plan_.secretFiles) add({"--ro-bind", "/dev/null", secret});
  if (!agentSocket_.empty())
    add({"--bind", agentSocket_, kAgentSocketInside, "--setenv", "SSH_AUTH_SOCK", kAgentSocketInside});
  if (egress_) {
    // Its own loopback and nothing else: the host's loopback services (the
    // operator's listener among them) and every other host are out of reach.
    add({"--unshare-net", "--bind", egress_->proxySocket, kEgressSocketInside});
    const std::string proxy = std::string("http://") + kEgressProxyInside;
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
      add({"--setenv", name, proxy});
    for (const char* name : {"NO_PROXY", "no_proxy"}) add({"--setenv", name, "localhost,127.0.0.1,::1"});
    add({"--setenv", "GIT_SSH_COMMAND", egress_->gitSshCommand});
    // The relay is this binary, which may lie where the sandbox shows
    // nothing (under /tmp, say): shown at its own path, read-only.
    add({"--ro-bind", egress_->relay, egress_->relay});
  }
  add({"--bind", workspace_, workspace_});
  for (const auto* paths : {&readOnly_, &readOnly}) {
    for (const std::string& path : *paths) {
      const std::string shown = resolvedPath(path);
      add({"--ro-bind", shown, shown});
    }
  }
  // Read-only once what is shown inside them is mounted: nothing written
  // there could pass for the real thing.
  for (const std::string& hidden : emptied) add({"--remount-ro", hidden});
  if (!dir.empty()) add({"--chdir", fs::absolute(dir).lexically_normal().string()});
  out.push_back("--");
  // The program as prlimit's: the bound is set after bubblewrap made the
  // user namespace, so that it counts this job's processes only, and the
  // program cannot raise it again (its hard limit is the same).
  if (plan_.tasks > 0 && !plan_.prlimit.empty()) {
    const std::string bound = std::to_string(plan_.tasks);
    out.insert(out.end(), {plan_.prlimit, "--nproc=" + bound + ":" + bound, "--"});
  }
  if (egress_) {
    // The relay first: it listens, then runs the program and ends with it.
    add({egress_->relay, "--egress-relay", kEgressSocketInside, kEgressProxyInside});
    out.insert(out.end(), egress_->tunnels.begin(), egress_->tunnels.end());
    out.push_back("--");
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}
