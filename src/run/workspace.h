// A job's workspace, "vorna-<number>" under the workspace root: made for the
// job, removed after it (what the agent made read-only included), or kept for
// inspection when the job failed, the newest few failed ones only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/log.h"

// Removes path and everything in it, after giving its owner every right on
// every directory in it (symbolic links neither changed nor followed), so
// that what the agent made read-only goes too. The error, if any, of the removal.
std::error_code removeOwnTree(const std::string& path);

// Removes the agent's home (WORKSPACE/home, which holds its copies of the
// credentials) from every workspace under root that no job of this process
// uses: one still there was left by a job that never ended (a crash, a
// watchdog's kill), since a job that ends removes it. Each removal is logged:
// "[workspace] removed the agent's home left in PATH by a job that did not end".
void removeLeftHomes(const std::string& root, const LineSink& log);

// A workspace in use by a job. While the object lives no other job's clean-up
// removes it.
class Workspace {
 public:
  // A new directory "vorna-<random u32>" with mode 0700 under root; an
  // existing name is never reused.
  static Result<Workspace> create(const std::string& root);

  Workspace(Workspace&& other) noexcept;
  Workspace& operator=(Workspace&&) = delete;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // Only releases it: removing or keeping is the caller's word (remove, keep).
  ~Workspace();

  const std::string& path() const { return path_; }

  // Removes it, after giving its owner every right on every directory in it
  // (symbolic links not followed) so that what the agent made read-only goes
  // too. A failure is logged: "[workspace] could not remove PATH: REASON".
  void remove(const LineSink& log);

  // Keeps it for inspection, "[workspace] preserved at PATH", and then keeps
  // only the `newest` most recently kept workspaces under the root (none in
  // use), removing the others as remove() does, each with "[workspace]
  // removed PATH to keep the N newest failed workspaces". With `newest` 0 it
  // is removed at once instead, as after a success.
  void keep(int newest, const LineSink& log);

 private:
  Workspace(std::string root, std::string path);
  void release();

  std::string root_;
  std::string path_;  // "" once released
};
