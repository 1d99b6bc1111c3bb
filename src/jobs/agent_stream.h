// Reading the agent's stream of JSON records (--output-format stream-json
// --verbose), one line at a time: what it did goes to the job's log as it
// happens, and what it reported of its run is kept in an AgentReport. Pure:
// lines in, log lines and a report out.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "jobs/agent_report.h"

class AgentStream {
 public:
  using Progress = std::function<void(const AgentReport&)>;

  // What a run that ended without its result record is charged when its
  // model has no known price (VORNA_UNREPORTED_RUN_USD).
  static constexpr double kDefaultUnreportedRunUsd = 1.0;

  // `log` gets the job's lines; `progress`, when given, the report after each
  // record that changed the turns or the last tool use.
  explicit AgentStream(LineSink log, Progress progress = {},
                       double unreportedRunUsd = kDefaultUnreportedRunUsd);

  // One line of the agent's standard output, without its "\n". A line that
  // is not JSON is logged as it is; records of other types are ignored.
  void line(std::string_view text);

  // The stream ended. Without a result record the end line is logged from
  // what was seen, marked as such, and the run is charged what its tokens
  // cost at its model's price, or the unreported run's amount when the model
  // has no known price.
  void finish();

  const AgentReport& report() const { return report_; }

  // "N turns, $X.XXXX, IN tokens in, OUT out (cache read R, written W)".
  static std::string summary(const AgentReport& report);

 private:
  void log(const std::string& text);
  void warn(const std::vector<std::string>& warnings);

  LineSink log_;
  Progress progress_;
  double unreportedRunUsd_;
  AgentReport report_;
  // The CLI writes one record per content block of a message, one after the
  // other, each with the message's usage so far: a turn is a run of records
  // with one id. Only the current message is kept (its id's hash and its
  // usage), so that what is kept does not grow with the stream.
  std::size_t messageHash_ = 0;
  bool inMessage_ = false;
  AgentReport messageUsage_;  // the current message's tokens
  AgentReport seenUsage_;     // the tokens of the messages before it
  bool finished_ = false;
};

// The tool use as its log line names it: "Bash: COMMAND", "Read: PATH", or
// "NAME: NAME" for a tool with neither; escaped and cut at 200 bytes.
std::string describeToolUse(std::string_view name, std::string_view what);
