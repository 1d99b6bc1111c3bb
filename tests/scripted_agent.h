// A job runner for tests of the job path that need no git: a clone only makes
// its directory, and the agent is `sh -c SCRIPT`, started by the real runner so
// that a stop or a deadline reaches it as it would reach `claude`.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "jobs/job_runner.h"

namespace testing_support {

class ScriptedAgent : public JobRunner {
 public:
  ScriptedAgent(std::string linePrefix, ChildSet& children, std::string script)
      : real_(std::move(linePrefix), &children), script_(std::move(script)) {}
  void log(std::string_view message) override { real_.log(message); }
  Status shell(const std::string&, const std::string&, const std::vector<std::string>& args,
               const CommandScope&) override {
    if (args.at(0) == "clone") std::filesystem::create_directories(args.at(2));
    return okStatus();
  }
  ProcessOutcome run(const SpawnOptions& options, Deadline deadline) override {
    SpawnOptions script = options;
    script.program = "sh";
    script.args = {"-c", script_};
    return real_.run(script, deadline);
  }
  std::string jobId() const override { return real_.jobId(); }

 private:
  ProcessRunner real_;
  std::string script_;
};

}  // namespace testing_support
