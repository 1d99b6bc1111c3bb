// Removing a directory tree the agent made, whatever its shape: a walk that
// holds a bounded number of descriptors however deep the tree goes, and
// reaches every entry relative to its directory's descriptor, so that no
// path grows past the system's limit. Directories get every right for their
// owner before they are read (what the agent made read-only goes too);
// symbolic links are removed, never followed.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

// The directories' descriptors the walk keeps open at most; a deeper one is
// found again from its child through "..", checked to be the same directory.
inline constexpr std::size_t kRemovalOpenDirs = 16;

// Removes path (a directory, or anything else) and everything in it. The
// first error, if any; the walk stops at it.
std::error_code removeTreeAt(const std::string& path);
