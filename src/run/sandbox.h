// A job's commands inside bubblewrap (VORNA_SANDBOX=bwrap): the agent, which
// runs on text anyone who can comment writes, reaches its own workspace and
// nothing else the service owns.
//
// What a sandboxed command sees: the system read-only; its job's workspace
// read-write; a private /tmp, /dev and /proc (a PID namespace of its own);
// the service user's home as a directory of the job's own (WORKSPACE/home,
// removed when the job ends) that holds copies of the agent CLI's state
// (kHomeCopies), so that the CLI can write it and none of it outlives the
// job, and everything else of the real home read-only (known_hosts,
// ~/.gitconfig; the SSH keys show as empty files, the job's SSH agent holds
// them); a symbolic link of the home's stays a link, so
// that it leads where it leads inside, never past what is hidden. Hidden
// behind empty directories: the state directory, the workspace root (the
// other jobs' workspaces), the mirror cache (the mirror a job's clone borrows
// from is shown read-only to every command of the job), /etc/vorna-bot and /run (its sockets:
// journald's, the system bus), but for the file /etc/resolv.conf leads to.
// A new session, no capabilities, no new user namespaces (a seccomp filter,
// see seccomp_filter.h), and the sandbox dies with the service
// (--die-with-parent: its PID namespace ends with it). The network stays
// shared: the agent needs Gitea, SSH and its model's API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// What the home of a job holds as its own copy, read-write; the rest of the
// real home is shown read-only.
inline constexpr const char* kHomeCopies[] = {".claude", ".claude.json"};

// What every job's sandbox is made of, from the settings and the service's
// environment: bubblewrap's file (looked up on PATH), the home, and the
// directories no job may see.
struct SandboxPlan {
  std::string bwrap;                // the program's file
  std::string home;                 // $HOME; "" or "/": no home of the job's own
  std::vector<std::string> hidden;  // absolute directories shown empty
  // The processes and threads of one job at once (RLIMIT_NPROC, set by
  // prlimit inside the sandbox's user namespace, where the kernel counts
  // them for that namespace alone); 0 or no prlimit: no bound.
  int tasks = 0;
  std::string prlimit{};  // the program's file
  // The size of the job's /tmp: a tmpfs of that size where bubblewrap has
  // --size, else a directory of the workspace (so that it counts as the
  // job's disk, not as memory); 0: an unbounded tmpfs.
  std::uint64_t tmpBytes = 0;
  bool bwrapHasSize = false;
  // Files of the service user's ~/.ssh but its config, known_hosts and public
  // keys, resolved: shown empty. Those of them that hold a private key go to
  // the job's SSH agent instead (ssh_agent.h).
  std::vector<std::string> secretFiles{};
  std::vector<std::string> sshKeys{};
};

// Where the job's SSH agent's socket is inside the sandbox (SSH_AUTH_SOCK).
inline constexpr const char* kAgentSocketInside = "/run/vorna-bot/ssh-agent.socket";

// Where the egress proxy's socket is inside the sandbox (VORNA_EGRESS=allowlist).
inline constexpr const char* kEgressSocketInside = "/run/vorna-bot/egress.socket";
// Where the relay inside listens for the agent's proxied requests.
inline constexpr const char* kEgressProxyInside = "127.0.0.1:3128";

// A network of the sandbox's own, its only way out the egress proxy
// (egress_proxy.h) through the relay (egress_relay.h) that runs first.
struct SandboxEgress {
  std::string proxySocket;           // the proxy's socket, outside
  std::string relay;                 // the service's own binary
  std::vector<std::string> tunnels;  // allowed loopback host:port served inside too
  std::string gitSshCommand;         // GIT_SSH_COMMAND inside, with the ProxyCommand
};

// Absolute, symbolic links resolved as far as the path exists: bubblewrap
// mounts on the place the kernel resolves to.
std::string resolvedPath(const std::string& path);

// The sandbox of one job, around its workspace.
class JobSandbox {
 public:
  // Makes the job's home in workspace/home and copies kHomeCopies into it.
  static Result<JobSandbox> create(const SandboxPlan& plan, const std::string& workspace);

  JobSandbox(JobSandbox&& other) noexcept;
  JobSandbox& operator=(JobSandbox&&) = delete;
  JobSandbox(const JobSandbox&) = delete;
  JobSandbox& operator=(const JobSandbox&) = delete;
  // Removes the job's home: its copies of the credentials do not stay with
  // a workspace kept for inspection.
  ~JobSandbox();

  const std::string& program() const { return plan_.bwrap; }
  // bubblewrap's argument list (argv[0] first) that runs argv in dir inside
  // the sandbox, with readOnly (paths hidden otherwise) shown read-only.
  // argv[0] is looked up on PATH inside as outside. filterFd: the descriptor
  // bubblewrap inherits that holds the seccomp filter (-1: none).
  std::vector<std::string> command(const std::string& dir, const std::vector<std::string>& argv,
                                   const std::vector<std::string>& readOnly = {}, int filterFd = -1) const;

  const std::string& home() const { return jobHome_; }

  // Shows the job's SSH agent's socket inside, as SSH_AUTH_SOCK.
  void useAgent(std::string socket) { agentSocket_ = std::move(socket); }
  // Gives every command a network of its own, out only through the proxy.
  void useEgress(SandboxEgress egress) { egress_ = std::move(egress); }

  // Shows path (hidden otherwise) read-only to every command from now on, as
  // command()'s readOnly does to one: the mirror a job's clone borrows from.
  void showReadOnly(const std::string& path) { readOnly_.push_back(path); }

 private:
  JobSandbox(SandboxPlan plan, std::string workspace, std::string jobHome);

  SandboxPlan plan_;
  std::string workspace_;
  std::string jobHome_;  // "" once moved from, or when the plan has no home
  std::string agentSocket_;
  std::vector<std::string> readOnly_;  // shown read-only to every command
  std::optional<SandboxEgress> egress_;
};
