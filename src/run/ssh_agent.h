// The SSH agent of one job's sandbox: the bot's keys usable inside, never
// readable there. The service starts OpenSSH's ssh-agent for the job, adds
// the keys from the real home outside the sandbox, and the sandbox shows only
// the agent's socket (SSH_AUTH_SOCK); the key files themselves show empty. The
// agent ends with the job, so a key it served cannot be used after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "run/child.h"

class JobSshAgent {
 public:
  // Starts ssh-agent on a socket in a directory of its own under tmpRoot and
  // adds keys to it; a key that cannot be added (one with a passphrase) is a
  // warning on log. env: the environment ssh-add runs in (HOME the real one).
  static Result<JobSshAgent> start(const std::string& tmpRoot, const std::vector<std::string>& keys,
                                   std::vector<std::string> env, const LineSink& log);

  JobSshAgent(JobSshAgent&& other) noexcept;
  JobSshAgent& operator=(JobSshAgent&&) = delete;
  JobSshAgent(const JobSshAgent&) = delete;
  JobSshAgent& operator=(const JobSshAgent&) = delete;
  // Kills the agent, reaps it and removes its directory.
  ~JobSshAgent();

  const std::string& socket() const { return socket_; }

 private:
  JobSshAgent(std::string dir, std::string socket, Child agent);

  std::string dir_;  // "" once moved from
  std::string socket_;
  std::optional<Child> agent_;
};
