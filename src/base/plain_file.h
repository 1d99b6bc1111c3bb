// Reading a file that someone else may have planted: never through a symbolic
// link, only a regular file, only up to a bound. For what a job's agent or a
// branch's author wrote and the service reads as itself.
#pragma once

#include <cstddef>
#include <string>

#include "base/unique_fd.h"

struct PlainFile {
  enum class State {
    Missing,  // no entry of that name
    Read,     // bytes holds the file (at most the bound; see cut)
    Refused,  // a link, not a regular file, over the bound, or unreadable: reason says which
  };
  State state = State::Missing;
  std::string bytes;
  bool cut = false;  // Read with cutToBound: the file went on past the bound
  std::string
      reason;  // Refused: "is a symbolic link", "is not a regular file", "is larger than N bytes", ...
};

// What to do with a file over the bound: refuse it, or read its first bytes.
enum class OverBound { Refuse, Cut };

// The entry `name` of the directory open as dirFd (AT_FDCWD: a path from the
// working directory; `name` may then hold slashes, but only its last part is
// kept from following a link), opened with O_NOFOLLOW.
PlainFile readPlainFileAt(int dirFd, const std::string& name, std::size_t maxBytes,
                          OverBound over = OverBound::Refuse);

// The directory `name` below dirFd, opened without following a link; -1 (in
// an empty UniqueFd) when it is missing, a link or not a directory.
UniqueFd openDirectoryAt(int dirFd, const std::string& name);
