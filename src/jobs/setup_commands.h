// The repository's setup commands (its file's `setup`): run one after another
// in the clone before the agent, each as the agent is run (the job's sandbox,
// a session of its own, the job's environment), all of them together within
// VORNA_SETUP_TIMEOUT. A failing command does not fail the job: the rest are
// skipped and the agent is told.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "run/process.h"

class JobRunner;  // job_runner.h

// The most of a failed command's output the agent is shown: its end.
inline constexpr std::size_t kSetupOutputTail = 2000;

struct SetupFailure {
  std::string command;
  std::string status;      // "exit status 1", "signal: killed", a start error
  std::string outputTail;  // the last kSetupOutputTail bytes of its output
};

// Runs `commands` with `sh -c` in repoDir, its lines tagged `tag` ("[setup
// O/R#N] "): "$ COMMAND", each line of output after "| ", then "done in 41s"
// or "FAILED after 41s: COMMAND: exit status 1; the agent is told". The
// failure, when one failed. The job's runner puts them in its sandbox.
std::optional<SetupFailure> runSetup(const std::vector<std::string>& commands, const std::string& repoDir,
                                     Duration limit, const std::string& tag, JobRunner& runner);

// The prompt's section that tells the agent which setup command failed.
std::string setupFailureSection(const SetupFailure& failure);
