/*
 * Serves one POST route and answers each request with a scripted assistant turn, as server-sent
 * events or as one JSON message. answer() reads and parses the body, records it and takes a turn
 * number under the mutex, then picks the turn from that body alone, so no state is kept per
 * conversation. Requests may arrive while a test reads the record, so requests() copies the list
 * under the same mutex and toolResults() works on that copy.
 */
#include "fake_model.h"

namespace json = boost::json;

namespace testing_support {

namespace {

// The blank line ends the event. Serialized JSON escapes line breaks inside strings, so the data
// stays on one line and a text with a newline can't split the event.
std::string event(const std::string& name, const json::object& data) {
  return "event: " + name + "\ndata: " + json::serialize(data) + "\n\n";
}

// Content is empty and the stop reason null because the turn has only begun; wholeMessage() fills
// both in when the same message is sent in one piece.
json::object messageStart(int turn) {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_fake_" + std::to_string(turn)},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-fake"},
            {"content", json::array()},
            {"stop_reason", nullptr},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}};
}

// The stop reason travels here because message_start went out with null. These two events must
// come after the content blocks.
std::string endOfTurn(const std::string& stopReason) {
  return event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 8}}}}) +
         event("message_stop", {{"type", "message_stop"}});
}

// Whether the request's last message hands back a tool's result.
// One id per turn, as the real API gives: a continued conversation holds
// several tool uses, and the CLI tells their results apart by id.
std::string toolUseId(int turn) {
  return "toolu_fake_" + std::to_string(turn);
}

// Only the last message counts: a continued conversation with an older tool result but a new text
// at its end gives false, so the tool is asked for again. Content given as a plain string also
// gives false. Each step is checked first because at() throws on a missing key.
bool carriesToolResult(const json::value& body) {
  const json::object* o = body.if_object();
  if (!o || !o->contains("messages") || !o->at("messages").is_array()) return false;
  const json::array& messages = o->at("messages").as_array();
  if (messages.empty() || !messages.back().is_object()) return false;
  const json::object& last = messages.back().as_object();
  if (!last.contains("content") || !last.at("content").is_array()) return false;
  for (const json::value& block : last.at("content").as_array())
    if (block.is_object() && block.as_object().contains("type") &&
        block.as_object().at("type") == "tool_result")
      return true;
  return false;
}

// Lets answer() avoid a tool use for a request that lists no such tool; a body that isn't an
// object or has no tools array gives false.
bool offersTool(const json::value& body, const std::string& name) {
  const json::object* o = body.if_object();
  if (!o || !o->contains("tools") || !o->at("tools").is_array()) return false;
  for (const json::value& tool : o->at("tools").as_array())
    if (tool.is_object() && tool.as_object().contains("name") &&
        tool.as_object().at("name") == json::string_view(name))
      return true;
  return false;
}

bool streamed(const json::value& body) {
  const json::object* o = body.if_object();
  return o && o->contains("stream") && o->at("stream") == true;
}

// The same turn as one JSON message, for a request that did not ask for a stream.
json::object wholeMessage(int turn, json::object block, const std::string& stopReason) {
  // Starting from messageStart() keeps the id and usage the same as in the streamed form; only the
  // content and stop reason differ.
  json::object m = messageStart(turn).at("message").as_object();
  m["content"] = json::array{std::move(block)};
  m["stop_reason"] = stopReason;
  return m;
}

// Content may be a string or an array of parts. Texts of several parts are joined with nothing
// between them, parts without text are skipped, and other content gives an empty string.
std::string textOf(const json::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  std::string out;
  if (content.is_array())
    for (const json::value& part : content.as_array())
      if (part.is_object() && part.as_object().contains("text") && part.as_object().at("text").is_string())
        out += std::string(part.as_object().at("text").as_string());
  return out;
}

}  // namespace

std::string FakeModel::toolUseEvents(const std::string& tool, const json::object& input,
                                     const std::string& id) {
  // The block opens with an empty input, and the whole input follows in one delta as a string of
  // JSON: {"command":"ls"} is sent as "{\"command\":\"ls\"}". The index is 0 as it is the turn's
  // only block.
  return event("content_block_start",
               {{"type", "content_block_start"},
                {"index", 0},
                {"content_block",
                 {{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", json::object()}}}}) +
         event("content_block_delta",
               {{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", json::serialize(input)}}}}) +
         event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
}

std::string FakeModel::textEvents(const std::string& text) {
  return event("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         event("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
}

FakeModel::FakeModel(std::string command, std::string finalText)
    : command_(std::move(command)), finalText_(std::move(finalText)) {
  // The handler holds this, which is why the class can't be copied. served_ is the last member, so
  // it is destroyed before the mutex and the list that the handler uses.
  Routes routes;
  addRoute(routes, "/v1/messages", [this](HttpRequest& r) { return answer(r); });
  served_ = std::make_unique<ServedRoutes>(std::move(routes));
}

std::string FakeModel::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<ModelRequest> FakeModel::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> FakeModel::toolResults() const {
  std::vector<std::string> out;
  for (const ModelRequest& r : requests()) {
    // This check also ensures that the messages and content read below exist. As only the last
    // message is read, a result repeated in a later request's history isn't reported twice.
    if (!carriesToolResult(r.json)) continue;
    for (const json::value& block : r.json.at("messages").as_array().back().at("content").as_array())
      if (block.as_object().at("type") == "tool_result" && block.as_object().contains("content"))
        out.push_back(textOf(block.as_object().at("content")));
  }
  return out;
}

HttpResponse FakeModel::answer(HttpRequest& request) {
  if (request.method != "POST") return plainText(405, "method not allowed");
  // At most 64 MiB is accepted. A body that can't be read is refused here, before it is recorded
  // or counted as a turn.
  Result<std::string> body = request.readBody(64 * 1024 * 1024);
  if (!body.ok()) return bodyRefusal(body.error());
  ModelRequest recorded{request.method, request.path, body.value(), nullptr};
  boost::system::error_code ec;
  recorded.json = json::parse(recorded.body, ec);
  // A body that isn't JSON is still recorded; as null it fails every check below and gets the text
  // "ok" as a plain JSON message.
  if (ec) recorded.json = nullptr;
  int turn = 0;
  {
    // One lock covers both steps, so turn n is entry n - 1 of requests_ even when requests
    // overlap.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(recorded);
    turn = ++turns_;
  }
  // A tool result rules out another tool use, which ends the exchange: first Bash, then
  // finalText_. Without this the client would be asked to run the command forever.
  const bool toolTurn = !carriesToolResult(recorded.json) && offersTool(recorded.json, "Bash");
  const std::string text = carriesToolResult(recorded.json) ? finalText_ : "ok";
  const json::object input = {{"command", command_}, {"description", "Run the test's command"}};
  HttpResponse out;
  if (streamed(recorded.json)) {
    out.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    out.body = event("message_start", messageStart(turn)) +
               (toolTurn ? toolUseEvents("Bash", input, toolUseId(turn)) : textEvents(text)) +
               endOfTurn(toolTurn ? "tool_use" : "end_turn");
  } else {
    out.headers = {{"Content-Type", "application/json"}};
    json::object block =
        toolTurn
            ? json::object{{"type", "tool_use"}, {"id", toolUseId(turn)}, {"name", "Bash"}, {"input", input}}
            : json::object{{"type", "text"}, {"text", text}};
    out.body = json::serialize(wholeMessage(turn, std::move(block), toolTurn ? "tool_use" : "end_turn"));
  }
  return out;
}

}  // namespace testing_support
