// Reading the agent's stream of JSON records (--output-format stream-json
// --verbose), one line at a time: what it did goes to the job's log as it
// happens, and what it reported of its run is kept in an AgentReport. Pure:
// lines in, log lines and a report out.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"
#include "jobs/agent_report.h"

class AgentStream {
 public:
  using Progress = std::function<void(const AgentReport&)>;

  // `log` gets the job's lines; `progress`, when given, the report after each
  // record that changed the turns or the last tool use.
  explicit AgentStream(LineSink log, Progress progress = {});

  // One line of the agent's standard output, without its "\n". A line that
  // is not JSON is logged as it is; records of other types are ignored.
  void line(std::string_view text);

  // The stream ended. Without a result record the end line is logged from
  // what was seen, marked as such.
  void finish();

  const AgentReport& report() const { return report_; }

  // "N turns, $X.XXXX, IN tokens in, OUT out (cache read R, written W)".
  static std::string summary(const AgentReport& report);

 private:
  void log(const std::string& text);

  LineSink log_;
  Progress progress_;
  AgentReport report_;
  std::set<std::string> messages_;  // the assistant messages' ids: one turn each
  bool finished_ = false;
};

// The tool use as its log line names it: "Bash: COMMAND", "Read: PATH", or
// "NAME: NAME" for a tool with neither; escaped and cut at 200 bytes.
std::string describeToolUse(std::string_view name, std::string_view what);
