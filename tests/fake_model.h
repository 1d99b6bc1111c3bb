// A stand-in for the model API behind the real agent CLI: a loopback HTTP
// server (the fake Gitea's) answering POST /v1/messages with a stream of
// server-sent events as the API does. The first request of a conversation
// gets a text and one Bash tool use; a request that carries the tool's result
// gets the final text. Point the CLI at url() with ANTHROPIC_BASE_URL, a dummy
// ANTHROPIC_API_KEY and CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1.
#pragma once

#include <string>
#include <vector>

#include "fake_gitea.h"

namespace testing_support {

class FakeModel {
 public:
  // Each answer reports these token counts in its usage.
  static constexpr int kInputTokens = 100;
  static constexpr int kOutputTokens = 20;
  static constexpr int kCacheReadTokens = 7;
  static constexpr int kCacheWriteTokens = 3;

  // `command`: what the Bash tool use runs; `finalText`: the last answer's text.
  explicit FakeModel(std::string command = "echo hello > made-by-agent.txt",
                     std::string finalText = "All done.");

  bool ok() const { return server_.ok(); }
  const std::string& error() const { return server_.error(); }
  std::string url() const { return server_.url(); }
  // The requests to /v1/messages so far.
  std::vector<RecordedRequest> messages() const;

 private:
  FakeAnswer answer(const RecordedRequest& req) const;

  std::string command_;
  std::string finalText_;
  FakeGitea server_;
};

}  // namespace testing_support
