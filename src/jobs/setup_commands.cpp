/*
 * Runs the setup commands one by one through the job's runner, logs each output line as it arrives
 * and holds on to the end of the output. The first command that fails ends the loop and is
 * returned with its status and that tail, which setupFailureSection turns into Markdown for the
 * agent. An empty result means that every command succeeded, or that there were none.
 */
#include "jobs/setup_commands.h"

#include "jobs/job_runner.h"

namespace {

// Keeps the last `bound` bytes of what is appended.
class Tail {
 public:
  explicit Tail(std::size_t bound) : bound_(bound) {}
  void add(std::string_view line) {
    text_.append(line).append("\n");
    // Cutting only past twice the bound saves moving the text at every line: with a bound of 2000
    // it may grow to 4000 bytes before it shrinks to 2000. This cut can split a character; text()
    // skips what is left of it.
    if (text_.size() > 2 * bound_) text_.erase(0, text_.size() - bound_);
  }
  // Starting at a character: the cut never splits one.
  std::string text() const {
    std::size_t from = text_.size() > bound_ ? text_.size() - bound_ : 0;
    while (from < text_.size() && (static_cast<unsigned char>(text_[from]) & 0xC0) == 0x80) from++;
    return text_.substr(from);
  }

 private:
  std::size_t bound_;
  std::string text_;
};

}  // namespace

std::optional<SetupFailure> runSetup(const std::vector<std::string>& commands, const std::string& repoDir,
                                     Duration limit, const std::string& tag, JobRunner& runner) {
  // Set once before the loop, so a slow command leaves less time to those after it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const std::string& command : commands) {
    const auto started = std::chrono::steady_clock::now();
    logLine(tag + "$ " + command);
    Tail tail(kSetupOutputTail);
    SpawnOptions sh;
    sh.program = "sh";
    // Standard error joins standard output, so that the log and the tail keep their order.
    sh.args = {"-c", "exec 2>&1\n" + command};
    sh.dir = repoDir;
    sh.env = currentEnvironment();
    sh.onOutputLine = [&](std::string_view line) {
      logLine(tag + "| " + std::string(line));
      tail.add(line);
    };
    // What it starts dies with it at the deadline.
    sh.newProcessGroup = true;
    ProcessOutcome ran = runner.run(sh, deadline);
    const std::string took = roundedDuration(std::chrono::steady_clock::now() - started);
    if (ran.success()) {
      logLine(tag + "done in " + took);
      continue;
    }
    std::string status = ran.failureText();
    if (ran.endedByDeadline()) status += " at the setup's time limit (" + formatDuration(limit) + ")";
    logLine(tag + "FAILED after " + took + ": " + command + ": " + status + "; the agent is told");
    return SetupFailure{command, status, tail.text()};
  }
  return std::nullopt;
}

std::string setupFailureSection(const SetupFailure& failure) {
  // The fence has to be longer than any run of backticks in the output, which would otherwise
  // close the block early: output containing three gets a fence of four.
  std::string fence = "```";
  while (failure.outputTail.find(fence) != std::string::npos) fence += "`";
  return "# The repository's setup failed\n"
         "Before you started, the service ran the setup commands of the repository's file in the clone. This "
         "one failed, and the ones after it were not run:\n\n" +
         fence + "\n$ " + failure.command + "\n" + fence + "\n\nIt ended with " + failure.status +
         ". The last of its output:\n\n" + fence + "\n" + failure.outputTail +
         (failure.outputTail.empty() || failure.outputTail.back() == '\n' ? "" : "\n") + fence +
         "\n\nWork with the clone as it is; say in your answer if the failure keeps you from doing what was "
         "asked.\n";
}
