// What the agent said of its own run, read from its stream of JSON records
// (--output-format stream-json): how many turns it took, what it cost, and its
// final message. Filled as the stream comes; a run that ended without its
// `result` record reports what was seen until then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct AgentReport {
  std::string sessionId;
  std::string model;
  std::int64_t turns = 0;  // the result's num_turns; until then the assistant turns seen
  double costUsd = 0;      // total_cost_usd
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheReadTokens = 0;
  std::int64_t cacheWriteTokens = 0;  // cache_creation_input_tokens
  std::string subtype;       // the result's subtype ("success", "error_max_turns", ...); empty without one
  std::string finalMessage;  // the result's `result`
  std::string lastTool;      // the last tool use, as its log line names it
  bool complete = false;     // the result record was read
};
