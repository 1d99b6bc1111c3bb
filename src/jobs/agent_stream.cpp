#include "jobs/agent_stream.h"

#include <boost/json.hpp>
#include <cstdio>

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

std::int64_t countAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return 0;
}

double numberAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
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

void readUsage(const json::object& usage, AgentReport& r) {
  r.inputTokens = countAt(usage, "input_tokens");
  r.outputTokens = countAt(usage, "output_tokens");
  r.cacheReadTokens = countAt(usage, "cache_read_input_tokens");
  r.cacheWriteTokens = countAt(usage, "cache_creation_input_tokens");
}

}  // namespace

std::string describeToolUse(std::string_view name, std::string_view what) {
  return shown(name) + ": " + shown(what);
}

AgentStream::AgentStream(LineSink log, Progress progress)
    : log_(std::move(log)), progress_(std::move(progress)) {}

void AgentStream::log(const std::string& text) {
  if (log_) log_(text);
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
    report_.sessionId = std::string(stringAt(record, "session_id"));
    report_.model = std::string(stringAt(record, "model"));
    log("[agent] session " + shown(report_.sessionId) + ", model " + shown(report_.model));
  } else if (type == "assistant") {
    const json::object* message = objectAt(record, "message");
    if (!message) return;
    // The CLI writes one record per content block of a message: a turn is a message.
    const std::string_view id = stringAt(*message, "id");
    if (id.empty() || messages_.insert(std::string(id)).second) {
      if (!report_.complete) report_.turns++;
      if (const json::object* usage = objectAt(*message, "usage"); usage && !report_.complete) {
        AgentReport seen;
        readUsage(*usage, seen);
        report_.inputTokens += seen.inputTokens;
        report_.outputTokens += seen.outputTokens;
        report_.cacheReadTokens += seen.cacheReadTokens;
        report_.cacheWriteTokens += seen.cacheWriteTokens;
      }
    }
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
    report_.complete = true;
    report_.subtype = std::string(stringAt(record, "subtype"));
    report_.turns = countAt(record, "num_turns");
    report_.costUsd = numberAt(record, "total_cost_usd");
    if (const json::object* usage = objectAt(record, "usage")) readUsage(*usage, report_);
    if (std::string_view session = stringAt(record, "session_id"); !session.empty())
      report_.sessionId = std::string(session);
    report_.finalMessage = std::string(stringAt(record, "result"));
    log("[agent] " + summary(report_));
    if (progress_) progress_(report_);
  }
}

void AgentStream::finish() {
  if (finished_) return;
  finished_ = true;
  if (!report_.complete) log("[agent] " + summary(report_) + "; no result record, so this is what was seen");
}
