// The unfinished work of an agent stopped at the time limit, saved on the
// clone's remote: what is uncommitted is committed, and HEAD goes to a new
// branch of its own when it holds commits that no branch of the remote has.
//
// Everything in the clone is the agent's, and outside text may have steered
// the agent, so the git commands that save the work take nothing from the
// clone but the work itself:
// - no configuration of the agent's: the clone's .git/config is moved aside
//   for the commands and one of the service's own is put in its place (back
//   afterwards, so that a kept workspace shows what the agent left), and
//   neither the system's nor the user's configuration is read (the agent, as
//   the same user, can write ~/.gitconfig). So no core.fsmonitor, no filter
//   drivers (attributes name a driver, only configuration defines one), no
//   core.sshCommand, url.*.insteadOf, include, alias or credential helper;
// - no hooks (core.hooksPath=/dev/null);
// - a clone whose .git is not a plain directory (a symbolic link, a "gitdir:"
//   file) or that points git at another common directory is not used at all;
// - the push goes to the delivery's URL, given on the command line, over SSH
//   only, with the operator's GIT_SSH_COMMAND as every git command has it;
// - the branch is only ever created: a branch of that name that exists
//   already (the agent knows the job's id) refuses the push, nothing is forced.
// The commands run through the job's runner, so where the agent ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

// How long the whole save may take: its commands are ended when it is over.
inline constexpr Duration kSaveLimit = std::chrono::seconds(60);
// The most new objects (as they take on disk) one save pushes (VORNA_SAVE_MAX).
inline constexpr std::uint64_t kDefaultSaveMax = std::uint64_t{100} << 20;

struct PartialWork {
  std::string repoDir;  // the clone, where the agent worked
  std::string pushURL;  // where the branch goes: the delivery's ssh_url
  std::string branch;   // the new branch, without refs/heads/
  std::string message;  // of the commit that takes what was uncommitted
  Duration limit = kSaveLimit;
  std::uint64_t maxNewBytes = kDefaultSaveMax;  // 0: no bound
};

struct SavedWork {
  std::string branch;
  std::size_t files = 0;    // files that the pushed commits change
  std::size_t commits = 0;  // commits pushed that no branch of the remote had
};

// Runs a program as the job runs its git commands: logged, output captured,
// where the agent ran, killed once `limit` is over.
using SaveCommand = std::function<Status(const std::string& dir, const std::string& name,
                                         const std::vector<std::string>& args, Duration limit)>;

// Commits what is uncommitted (tracked or new files, .gitignore honoured) with
// the bot's identity and work.message, then pushes HEAD as work.branch when
// it holds commits that no remote branch (refs/remotes/origin/*) has. Nothing
// (no commit, no push) when there is nothing such; the error says why the work
// could not be saved. Bounded: all of it within work.limit; a .git that
// holds anything but files, directories and symbolic links (a FIFO in place
// of the index would hold git forever), or an index that is not a file, is
// not used; the lists of files and commits are read in pieces, never whole;
// and new objects past work.maxNewBytes are not pushed.
Result<std::optional<SavedWork>> savePartialWork(const PartialWork& work, const SaveCommand& run);

// "vorna/wip/N-JOBID".
std::string wipBranchName(std::int64_t number, std::string_view jobId);

// "vorna: unfinished work on OWNER/REPO#N at the time limit".
std::string wipCommitMessage(std::string_view fullName, std::int64_t number);

// "unfinished work pushed to BRANCH: F files changed, C commits" (singular for one).
std::string savedWorkText(const SavedWork& saved);
