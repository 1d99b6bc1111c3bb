// The processes of the machine as /proc shows them at one moment, and a way to
// hold on to one of them so that a signal cannot reach a process that reused
// its pid.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "base/unique_fd.h"

struct ProcessInfo {
  pid_t parent = 0;
  pid_t session = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks after boot: tells a reused pid apart
  std::string name;
};

// The whole of a file of /proc; false when it cannot be read.
bool readProcFile(const std::string& path, std::string& out);

// What /proc/PID/stat says of pid; nothing when it is gone.
std::optional<ProcessInfo> readStat(pid_t pid);

// Every process /proc lists, by pid.
std::map<pid_t, ProcessInfo> readProcesses();

// Whether the state is that of a process that has ended (a zombie).
bool processGone(char state);

// A pidfd for the process `seen` describes, or -1 when pid is no longer that
// process.
UniqueFd openSameProcess(pid_t pid, const ProcessInfo& seen);
