// A stand-in for the model API behind the real agent CLI (the Messages API,
// as the CLI reaches it with ANTHROPIC_BASE_URL): POST /v1/messages answered
// with the streamed events (server-sent events) of one assistant turn. The
// first turn of a conversation asks for the Bash tool to run `command`; a
// request that carries the tool's result gets `finalText`; any other request
// (one without the Bash tool) gets a short text. Every request is recorded.
//
//   FakeModel model("git rev-parse HEAD");
//   env["ANTHROPIC_BASE_URL"] = model.url();
//   ... model.toolResults() ...
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support.h"

namespace testing_support {

struct ModelRequest {
  std::string method;
  std::string path;
  std::string body;
  boost::json::value json;  // null when the body is not JSON
};

class FakeModel {
 public:
  explicit FakeModel(std::string command, std::string finalText = "All done.");
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  int port() const { return served_->port; }
  // "http://127.0.0.1:PORT", for ANTHROPIC_BASE_URL.
  std::string url() const;

  std::vector<ModelRequest> requests() const;
  // The content of every tool_result block the CLI sent back, in order.
  std::vector<std::string> toolResults() const;

  // The events of one streamed turn: a tool_use of `tool` with `input`, or a text.
  static std::string toolUseEvents(const std::string& tool, const boost::json::object& input,
                                   const std::string& id = "toolu_fake_1");
  static std::string textEvents(const std::string& text);

 private:
  HttpResponse answer(HttpRequest& request);

  std::string command_, finalText_;
  mutable std::mutex mu_;
  std::vector<ModelRequest> requests_;
  int turns_ = 0;
  std::unique_ptr<ServedRoutes> served_;
};

}  // namespace testing_support
