// A real OpenSSH server on 127.0.0.1 that serves bare git repositories from a
// temporary directory, for end-to-end tests that clone over ssh:// URLs.
//
//   e2e::GitServer git;
//   ASSERT_TRUE(git.ok()) << git.error();
//   ASSERT_TRUE(git.createRepo("acme/widgets")) << git.error();
//   env["GIT_SSH_COMMAND"] = git.sshCommand();
//   ... git.repoURL("acme/widgets") ...
//
// Everything (host key, client key, known_hosts, config, log, repositories)
// lives in one fresh directory; the login user is the current user. The sshd
// is stopped, and its connection processes with it, on destruction; it also
// gets SIGTERM when the thread that made it ends, so a crashed test leaves no
// sshd behind. As root it needs /run/sshd (made when missing) and the "sshd"
// user (made by the openssh-server package). A root sshd without PAM refuses
// accounts whose password field starts with "!", so for such an account PAM
// is switched on.
#pragma once

#include <map>
#include <string>

#include "support.h"

namespace e2e {

class GitServer {
 public:
  // Generates the keys and starts /usr/sbin/sshd; see ok() and error().
  GitServer();
  ~GitServer();
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  // False when the server could not be started or a later call failed;
  // error() then says why and carries the sshd log.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The value for GIT_SSH_COMMAND: the client key only, the host key pinned
  // in a known_hosts file of our own, no prompts, no user or system ssh config.
  std::string sshCommand() const;
  // "ssh://USER@127.0.0.1:PORT/ABS/DIR/repos/NAME.git"; NAME may hold slashes.
  std::string repoURL(const std::string& name) const;
  // The bare repository's directory.
  std::string repoPath(const std::string& name) const;

  // A bare repository with branch main (default, one commit adding README)
  // and branch feature-x (one more commit adding feature.txt). False on failure.
  bool createRepo(const std::string& name);
  bool deleteBranch(const std::string& name, const std::string& branch);
  // One more commit on branch `from` that writes `files` (path -> content,
  // folders made as needed), pushed as `branch` (new, or `from` itself).
  bool commitFiles(const std::string& name, const std::string& from, const std::string& branch,
                   const std::map<std::string, std::string>& files);
  // The commit a branch points to, or "" when it does not exist.
  std::string branchHead(const std::string& name, const std::string& branch) const;

  std::string log() const;  // sshd's standard error so far
  const std::string& dir() const { return dir_.path; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  int pid() const { return pid_; }

  // The author of the commits createRepo makes.
  static constexpr const char* kAuthorName = "E2E Fixture";
  static constexpr const char* kAuthorEmail = "e2e-fixture@example.invalid";

 private:
  bool start();
  bool fail(const std::string& what);
  void stop();

  testing_support::TempDir dir_;
  std::string user_;
  std::string logPath_, keyPath_, knownHostsPath_;
  int port_ = 0;
  int pid_ = -1;
  std::string error_;
};

}  // namespace e2e
