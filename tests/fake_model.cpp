#include "fake_model.h"

#include <boost/json.hpp>

namespace testing_support {

namespace json = boost::json;

namespace {

void event(std::string& out, const char* type, json::object data) {
  data["type"] = type;
  out += std::string("event: ") + type + "\ndata: " + json::serialize(data) + "\n\n";
}

// True when a user message of the request holds a tool_result block.
bool carriesToolResult(const json::value& request) {
  if (!request.is_object()) return false;
  const json::value* messages = request.as_object().if_contains("messages");
  if (!messages || !messages->is_array()) return false;
  for (const json::value& m : messages->as_array()) {
    if (!m.is_object()) continue;
    const json::value* content = m.as_object().if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const json::value& b : content->as_array())
      if (b.is_object() && b.as_object().if_contains("type") && b.as_object().at("type") == "tool_result")
        return true;
  }
  return false;
}

}  // namespace

FakeModel::FakeModel(std::string command, std::string finalText)
    : command_(std::move(command)), finalText_(std::move(finalText)) {
  server_.setHandler([this](const RecordedRequest& req) { return answer(req); });
}

std::vector<RecordedRequest> FakeModel::messages() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_.requests())
    if (r.Target.rfind("/v1/messages", 0) == 0) out.push_back(std::move(r));
  return out;
}

FakeAnswer FakeModel::answer(const RecordedRequest& req) const {
  if (req.Method != "POST" || req.Target.rfind("/v1/messages", 0) != 0)
    return FakeAnswer{404, R"({"type":"error","error":{"type":"not_found_error","message":"not found"}})"};
  const json::value request = req.json();
  std::string model = "claude-stand-in";
  if (request.is_object())
    if (const json::value* m = request.as_object().if_contains("model"); m && m->is_string())
      model = std::string(m->as_string());
  const bool last = carriesToolResult(request);
  std::string sse;
  event(sse, "message_start",
        {{"message",
          {{"id", last ? "msg_stand_in_2" : "msg_stand_in_1"},
           {"type", "message"},
           {"role", "assistant"},
           {"model", model},
           {"content", json::array()},
           {"stop_reason", nullptr},
           {"usage",
            {{"input_tokens", kInputTokens},
             {"output_tokens", 1},
             {"cache_read_input_tokens", kCacheReadTokens},
             {"cache_creation_input_tokens", kCacheWriteTokens}}}}}});
  const auto text = [&](int index, const std::string& t) {
    event(sse, "content_block_start",
          {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    event(sse, "content_block_delta", {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
    event(sse, "content_block_stop", {{"index", index}});
  };
  if (last) {
    text(0, finalText_);
  } else {
    text(0, "I will run a command.\nThen report.");
    event(
        sse, "content_block_start",
        {{"index", 1},
         {"content_block",
          {{"type", "tool_use"}, {"id", "toolu_stand_in_1"}, {"name", "Bash"}, {"input", json::object()}}}});
    json::object input{{"command", command_}, {"description", "run it"}};
    json::object delta{{"type", "input_json_delta"}, {"partial_json", json::serialize(input)}};
    event(sse, "content_block_delta", {{"index", 1}, {"delta", delta}});
    event(sse, "content_block_stop", {{"index", 1}});
  }
  event(sse, "message_delta",
        {{"delta", {{"stop_reason", last ? "end_turn" : "tool_use"}}},
         {"usage", {{"output_tokens", kOutputTokens}}}});
  event(sse, "message_stop", {});
  FakeAnswer a{200, sse};
  a.ContentType = "text/event-stream";
  return a;
}

}  // namespace testing_support
