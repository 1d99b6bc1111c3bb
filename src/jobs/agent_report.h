// What the agent said of its own run, read from its stream of JSON records
// (--output-format stream-json): how many turns it took, what it cost, and its
// final message. Filled as the stream comes; a run that ended without its
// `result` record reports what was seen until then.
//
// The report comes from a process that runs on text anyone who can comment
// writes, so every figure in it is held to bounds before anything counts it:
// see boundReport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The result said the CLI found no conversation to continue (--resume):
  // "No conversation found with session ID".
  bool resumeNotFound = false;
};

// US dollars per million tokens of each kind.
struct TokenPrices {
  double input = 0;
  double output = 0;
  double cacheRead = 0;
  double cacheWrite = 0;
};

// The dearest list price known for any model the agent may use: a fast-mode
// Opus ($30 in, $150 out), with cache writes at the one-hour rate (twice
// input) and cache reads at a tenth of input. No honest report costs more
// than its tokens at these prices.
inline constexpr TokenPrices kDearestPrices{30, 150, 3, 60};

// Bounds of one run's figures: far above any real run under a time limit,
// low enough that sums of them stay exact and finite.
inline constexpr std::int64_t kMaxTokens = 10'000'000'000;  // of each kind
inline constexpr std::int64_t kMaxTurns = 1'000'000;
// The most one run can be charged: every kind of token at its bound, at the dearest prices.
inline constexpr double kMaxRunCostUsd =
    (kDearestPrices.input + kDearestPrices.output + kDearestPrices.cacheRead + kDearestPrices.cacheWrite) *
    (static_cast<double>(kMaxTokens) / 1e6);

// The bounded excerpt of the final message and the session id that is kept
// (journal, status page, comment).
inline constexpr std::size_t kReportTextBytes = 8 * 1024;

// What the report's tokens cost at the given prices.
double tokenCostUsd(const AgentReport& report, const TokenPrices& prices);

// The list prices of a model the agent names ("claude-sonnet-4-5-20250929"),
// by its family; nothing for a model not known here.
std::optional<TokenPrices> modelPrices(std::string_view model);

// What a cost counts for in a sum of the day's costs: a finite amount from 0
// to kMaxRunCostUsd (NaN and what is below 0 count as 0). The running sum and
// the sum read back after a restart both count this.
double chargeableCostUsd(double usd);

// A count as the report keeps it: from 0 to `max`; what is out of range is
// set to the nearer bound, and `what` with the value it had is added to
// `warnings`.
std::int64_t boundedCount(double value, std::int64_t max, std::string_view what,
                          std::vector<std::string>& warnings);

// Holds the result's cost to bounds: not below 0, and not above what the
// report's tokens cost at kDearestPrices (an infinite cost is above it). What was changed is described
// in `warnings`.
void boundCost(AgentReport& report, std::vector<std::string>& warnings);

// The text cut to at most kReportTextBytes, whole UTF-8 characters only, with
// "…" at the end when something was cut.
std::string reportExcerpt(std::string_view text);
