// Reading a repository's own file of settings (VORNA_REPO_CONFIG) for a job:
// from the clone's copy of the default branch (origin/DEFAULT), as the
// service, after the clone and before the pull request's head is checked out
// or anything of the job runs. Never from the head: a pull request's tree is
// written by whoever opened it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "settings/config.h"
#include "settings/repo_config.h"

// Runs git with args in dir as the service (no sandbox, nothing logged) and
// gives its standard output.
using ServiceGit =
    std::function<Result<std::string>(const std::string& dir, const std::vector<std::string>& args)>;

// What a job runs with, and what it says of the file.
struct RepoConfigRead {
  RepoSettings settings;  // the service's, narrowed by the file when it was usable
  std::string blob;       // the file's blob id when it was read; "" when there is none
  std::string commit;     // the default branch's commit it was read at
  // The line of a file that was used ("PATH at BRANCH 1a2b3c4: setup 1 command, ..."), or "".
  std::string used;
  // Warnings, each "PATH: line N: ...; using ...": for the log and the tracking comment.
  std::vector<std::string> warnings;
};

// The file at cfg.RepoConfig on refs/remotes/origin/defaultBranch of the
// clone in repoDir. No file (or no such branch, or no setting): the service's
// settings, no line. A file that cannot be used (not a regular file, over
// kMaxRepoConfigBytes, not valid settings): the service's settings and a
// warning ending "; using the service's settings".
RepoConfigRead readRepoConfig(const std::string& repoDir, const std::string& defaultBranch, const Config& cfg,
                              const ServiceGit& git);

// git as ServiceGit runs it for a real job: the service's environment without
// the user's global git config, bounded in time.
Result<std::string> runServiceGit(const std::string& dir, const std::vector<std::string>& args);
