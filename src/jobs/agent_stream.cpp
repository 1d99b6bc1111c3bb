#include "jobs/agent_stream.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <functional>

#include "base/text.h"

namespace json = boost::json;

namespace {

// The agent's texts come from a model that read outside text: escaped like
// the values of a delivery, and short enough for one log line.
constexpr std::size_t kShownBytes = 200;

std::string shown(std::string_view text) {
  return escapeControls(text, kShownBytes);
}

std::string_view stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return v->get_string();
}

const json::object* objectAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// A number of the record as a double (what is not a number is 0): the bounds
// are checked on one type whatever JSON number form the agent chose.
double numberAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

std::int64_t countAt(const json::object& o, std::string_view key, std::int64_t max,
                     std::vector<std::string>& warnings) {
  return boundedCount(numberAt(o, key), max, key, warnings);
}

// a + b, held at kMaxTokens.
std::int64_t addTokens(std::int64_t a, std::int64_t b) {
  return a > kMaxTokens - b ? kMaxTokens : a + b;
}

// The tools whose input names a file: the path says what they did.
bool isFileTool(std::string_view name) {
  return name == "Read" || name == "Write" || name == "Edit" || name == "MultiEdit" || name == "NotebookEdit";
}

std::string_view whatOf(std::string_view name, const json::object* input) {
  if (!input) return name;
  if (name == "Bash") {
    if (std::string_view command = stringAt(*input, "command"); !command.empty()) return command;
  } else if (isFileTool(name)) {
    for (std::string_view key : {"file_path", "notebook_path", "path"})
      if (std::string_view path = stringAt(*input, key); !path.empty()) return path;
  }
  return name;
}

std::string_view firstLine(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find('\n'));
}

void readUsage(const json::object& usage, AgentReport& r, std::vector<std::string>& warnings) {
  r.inputTokens = countAt(usage, "input_tokens", kMaxTokens, warnings);
  r.outputTokens = countAt(usage, "output_tokens", kMaxTokens, warnings);
  r.cacheReadTokens = countAt(usage, "cache_read_input_tokens", kMaxTokens, warnings);
  r.cacheWriteTokens = countAt(usage, "cache_creation_input_tokens", kMaxTokens, warnings);
}

// Each kind of token, the larger of the two.
void keepLarger(AgentReport& r, const AgentReport& other) {
  r.inputTokens = std::max(r.inputTokens, other.inputTokens);
  r.outputTokens = std::max(r.outputTokens, other.outputTokens);
  r.cacheReadTokens = std::max(r.cacheReadTokens, other.cacheReadTokens);
  r.cacheWriteTokens = std::max(r.cacheWriteTokens, other.cacheWriteTokens);
}

void setTokens(AgentReport& r, const AgentReport& seen, const AgentReport& current) {
  r.inputTokens = addTokens(seen.inputTokens, current.inputTokens);
  r.outputTokens = addTokens(seen.outputTokens, current.outputTokens);
  r.cacheReadTokens = addTokens(seen.cacheReadTokens, current.cacheReadTokens);
  r.cacheWriteTokens = addTokens(seen.cacheWriteTokens, current.cacheWriteTokens);
}

}  // namespace

std::string describeToolUse(std::string_view name, std::string_view what) {
  return shown(name) + ": " + shown(what);
}

AgentStream::AgentStream(LineSink log, Progress progress, double unreportedRunUsd)
    : log_(std::move(log)), progress_(std::move(progress)), unreportedRunUsd_(unreportedRunUsd) {}

void AgentStream::log(const std::string& text) {
  if (log_) log_(text);
}

void AgentStream::warn(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) log("warning: [agent] " + shown(w));
}

std::string AgentStream::summary(const AgentReport& r) {
  char cost[64];
  std::snprintf(cost, sizeof cost, "$%.4f", r.costUsd);
  return std::to_string(r.turns) + " turns, " + cost + ", " + std::to_string(r.inputTokens) + " tokens in, " +
         std::to_string(r.outputTokens) + " out (cache read " + std::to_string(r.cacheReadTokens) +
         ", written " + std::to_string(r.cacheWriteTokens) + ")";
}

void AgentStream::line(std::string_view text) {
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) {
    // What the agent printed that is not a record: shown as the plain output would have been.
    if (!text.empty()) log(std::string(text));
    return;
  }
  const json::object& record = parsed.get_object();
  const std::string_view type = stringAt(record, "type");
  if (type == "system") {
    if (stringAt(record, "subtype") != "init") return;
    report_.sessionId = reportExcerpt(stringAt(record, "session_id"));
    report_.model = reportExcerpt(stringAt(record, "model"));
    log("[agent] session " + shown(report_.sessionId) + ", model " + shown(report_.model));
  } else if (type == "assistant") {
    const json::object* message = objectAt(record, "message");
    if (!message) return;
    const std::size_t hash = std::hash<std::string_view>{}(stringAt(*message, "id"));
    std::vector<std::string> warnings;
    AgentReport usage;
    if (const json::object* u = objectAt(*message, "usage")) readUsage(*u, usage, warnings);
    if (!report_.complete) {
      // A record without an id is a message of its own.
      if (!inMessage_ || hash != messageHash_ || stringAt(*message, "id").empty()) {
        setTokens(seenUsage_, seenUsage_, messageUsage_);
        messageUsage_ = AgentReport{};
        messageHash_ = hash;
        inMessage_ = true;
        report_.turns = std::min(report_.turns + 1, kMaxTurns);
      }
      // A later record of the message carries its usage so far.
      keepLarger(messageUsage_, usage);
      setTokens(report_, seenUsage_, messageUsage_);
      if (std::string_view model = stringAt(*message, "model"); !model.empty() && report_.model.empty())
        report_.model = reportExcerpt(model);
    }
    warn(warnings);
    if (const json::value* content = message->if_contains("content"); content && content->is_array()) {
      for (const json::value& block : content->get_array()) {
        if (!block.is_object()) continue;
        const json::object& b = block.get_object();
        const std::string_view kind = stringAt(b, "type");
        if (kind == "tool_use") {
          const std::string_view name = stringAt(b, "name");
          report_.lastTool = describeToolUse(name, whatOf(name, objectAt(b, "input")));
          log("[agent] " + report_.lastTool);
        } else if (kind == "text") {
          if (std::string_view first = firstLine(stringAt(b, "text")); !first.empty())
            log("[agent] says: " + shown(first));
        }
      }
    }
    if (progress_) progress_(report_);
  } else if (type == "result") {
    std::vector<std::string> warnings;
    report_.complete = true;
    report_.subtype = reportExcerpt(stringAt(record, "subtype"));
    report_.turns = countAt(record, "num_turns", kMaxTurns, warnings);
    report_.costUsd = numberAt(record, "total_cost_usd");
    // Fewer tokens than the records showed would lower the bound of the cost.
    AgentReport claimed;
    if (const json::object* usage = objectAt(record, "usage")) readUsage(*usage, claimed, warnings);
    keepLarger(report_, claimed);
    boundCost(report_, warnings);
    if (std::string_view session = stringAt(record, "session_id"); !session.empty())
      report_.sessionId = reportExcerpt(session);
    report_.finalMessage = reportExcerpt(stringAt(record, "result"));
    report_.resumeNotFound = stringAt(record, "startup_failure_reason") == "resume_target_not_found";
    if (auto errors = record.find("errors"); errors != record.end() && errors->value().is_array())
      for (const json::value& e : errors->value().as_array())
        if (e.is_string() &&
            std::string_view(e.as_string()).starts_with("No conversation found with session ID"))
          report_.resumeNotFound = true;
    warn(warnings);
    log("[agent] " + summary(report_));
    if (progress_) progress_(report_);
  }
}

void AgentStream::finish() {
  if (finished_) return;
  finished_ = true;
  if (report_.complete) return;
  log("[agent] " + summary(report_) + "; no result record, so this is what was seen");
  // The run cost something all the same: what its tokens cost, when its
  // model's price is known, else the unreported run's amount.
  char cost[64];
  if (std::optional<TokenPrices> prices = modelPrices(report_.model)) {
    report_.costUsd = chargeableCostUsd(tokenCostUsd(report_, *prices));
    std::snprintf(cost, sizeof cost, "$%.4f", report_.costUsd);
    log("[agent] charged " + std::string(cost) + " for the run: its tokens at the price of " +
        shown(report_.model));
  } else {
    report_.costUsd = chargeableCostUsd(unreportedRunUsd_);
    std::snprintf(cost, sizeof cost, "$%.4f", report_.costUsd);
    log("[agent] charged " + std::string(cost) + " for the run: " +
        (report_.model.empty() ? std::string("no model named")
                               : "no known price for " + shown(report_.model)));
  }
}
