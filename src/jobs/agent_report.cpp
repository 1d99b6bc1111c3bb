#include "jobs/agent_report.h"

#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace {

// Model families by the start of their names, the more particular first.
struct Family {
  std::string_view prefix;
  TokenPrices prices;
};
constexpr Family kFamilies[] = {
    {"claude-opus-4-5", {5, 25, 0.5, 6.25}},   {"claude-opus-4-6", {5, 25, 0.5, 6.25}},
    {"claude-opus-4", {15, 75, 1.5, 18.75}},   {"claude-3-opus", {15, 75, 1.5, 18.75}},
    {"claude-sonnet-4", {3, 15, 0.3, 3.75}},   {"claude-3-7-sonnet", {3, 15, 0.3, 3.75}},
    {"claude-3-5-sonnet", {3, 15, 0.3, 3.75}}, {"claude-haiku-4", {1, 5, 0.1, 1.25}},
    {"claude-3-5-haiku", {0.8, 4, 0.08, 1}},   {"claude-3-haiku", {0.25, 1.25, 0.03, 0.3}},
};

std::string dollars(double usd) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.4f", usd);
  return buf;
}

std::string number(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", value);
  return buf;
}

}  // namespace

double tokenCostUsd(const AgentReport& r, const TokenPrices& p) {
  return (static_cast<double>(r.inputTokens) * p.input + static_cast<double>(r.outputTokens) * p.output +
          static_cast<double>(r.cacheReadTokens) * p.cacheRead +
          static_cast<double>(r.cacheWriteTokens) * p.cacheWrite) /
         1e6;
}

std::optional<TokenPrices> modelPrices(std::string_view model) {
  for (const Family& f : kFamilies)
    if (model.substr(0, f.prefix.size()) == f.prefix) return f.prices;
  return std::nullopt;
}

double chargeableCostUsd(double usd) {
  if (!(usd > 0)) return 0;  // NaN too
  return usd < kMaxRunCostUsd ? usd : kMaxRunCostUsd;
}

std::int64_t boundedCount(double value, std::int64_t max, std::string_view what,
                          std::vector<std::string>& warnings) {
  if (value >= 0 && value <= static_cast<double>(max)) return static_cast<std::int64_t>(value);
  const std::int64_t bounded = value > 0 ? max : 0;  // NaN too
  warnings.push_back(std::string(what) + " " + number(value) + " is out of range; counted as " +
                     std::to_string(bounded));
  return bounded;
}

void boundCost(AgentReport& r, std::vector<std::string>& warnings) {
  const double claimed = r.costUsd;
  const double most = tokenCostUsd(r, kDearestPrices);
  if (std::isnan(claimed) || claimed < 0) {
    r.costUsd = 0;
    warnings.push_back("the reported cost " + number(claimed) + " is not an amount; counted as " +
                       dollars(0));
  } else if (claimed > most) {
    r.costUsd = most;
    warnings.push_back("the reported cost " + dollars(claimed) +
                       " is more than its tokens cost at the dearest known price; counted as " +
                       dollars(most));
  }
}

std::string reportExcerpt(std::string_view text) {
  if (text.size() <= kReportTextBytes) return std::string(text);
  static constexpr std::string_view kCut = "…";
  const std::size_t room = kReportTextBytes - kCut.size();
  std::size_t end = 0;
  forEachCodePoint(text.substr(0, room), [&](int c, std::string_view bytes) {
    // A character whose bytes the cut split is left out whole.
    if (c >= 0 || end + bytes.size() < room) end += bytes.size();
  });
  std::string out(text.substr(0, end));
  out += kCut;
  return out;
}
