#include "settings/repo_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <exception>

namespace {

// Deeper flow nesting than any settings need; yaml-cpp recurses per level,
// and a file of brackets must not exhaust a worker's stack.
constexpr int kMaxNesting = 32;

std::string atLine(int line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// The line of the first bracket past kMaxNesting levels, outside quotes and
// comments as far as a plain scan can tell; 0 when there is none.
int tooDeepAt(std::string_view text) {
  int depth = 0, line = 1;
  char quoteChar = 0;
  bool comment = false;
  for (char c : text) {
    if (c == '\n') {
      line++;
      comment = false;
      continue;
    }
    if (comment) continue;
    if (quoteChar) {
      if (c == quoteChar) quoteChar = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quoteChar = c;
    } else if (c == '#') {
      comment = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return line;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return 0;
}

int lineOf(const YAML::Node& node) {
  return node.Mark().line + 1;
}

// A plain scalar (not quoted, no tag): what a number or a switch is written as.
bool plainScalar(const YAML::Node& node) {
  return node.IsScalar() && node.Tag() == "?";
}

Result<int> wholeNumberOf(const YAML::Node& node, const char* key) {
  const std::string& text = node.Scalar();
  int n = 0;
  if (!plainScalar(node) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc{} || n < 1)
    return makeError(atLine(lineOf(node), std::string(key) + ": not a whole number of 1 or more"));
  return n;
}

Result<std::string> textOf(const YAML::Node& node, const char* key) {
  if (!node.IsScalar()) return makeError(atLine(lineOf(node), std::string(key) + ": not a text"));
  return node.Scalar();
}

Status readKey(const std::string& key, const YAML::Node& value, RepoFile& out) {
  const int line = lineOf(value);
  if (key == "version") {
    if (!plainScalar(value) || value.Scalar() != "1")
      return makeError(atLine(line, "version: only version 1 is known"));
  } else if (key == "enabled") {
    const std::string text = value.IsScalar() ? value.Scalar() : "";
    if (!plainScalar(value) || (text != "true" && text != "false"))
      return makeError(atLine(line, "enabled: not true or false"));
    out.enabled = RepoValue<bool>{text == "true", line};
  } else if (key == "instructions") {
    Result<std::string> text = textOf(value, "instructions");
    if (!text.ok()) return text.error();
    out.instructions = RepoValue<std::string>{text.value(), line};
  } else if (key == "setup") {
    if (!value.IsSequence()) return makeError(atLine(line, "setup: not a list of commands"));
    std::vector<std::string> commands;
    for (const YAML::Node& item : value) {
      if (!item.IsScalar() || item.Scalar().empty())
        return makeError(atLine(lineOf(item), "setup: each command must be a non-empty text"));
      commands.push_back(item.Scalar());
    }
    out.setup = RepoValue<std::vector<std::string>>{std::move(commands), line};
  } else if (key == "max_turns") {
    Result<int> n = wholeNumberOf(value, "max_turns");
    if (!n.ok()) return n.error();
    out.maxTurns = RepoValue<int>{n.value(), line};
  } else if (key == "timeout") {
    Result<Duration> d =
        value.IsScalar() ? parseDuration(value.Scalar()) : Result<Duration>(makeError("not a duration"));
    if (!d.ok() || d.value() <= Duration::zero())
      return makeError(atLine(line, "timeout: not a positive duration such as 30m or 1h30m"));
    out.timeout = RepoValue<Duration>{d.value(), line};
  } else if (key == "model") {
    Result<std::string> text = textOf(value, "model");
    if (!text.ok()) return text.error();
    out.model = RepoValue<std::string>{text.value(), line};
  } else {
    return makeError(atLine(line, "unknown key " + quote(key)));
  }
  return okStatus();
}

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Result<RepoFile> parseRepoFile(std::string_view text) {
  if (text.size() > kMaxRepoConfigBytes)
    return makeError(
        atLine(1, "the file is larger than " + std::to_string(kMaxRepoConfigBytes / 1024) + " KiB"));
  if (int line = tooDeepAt(text))
    return makeError(atLine(line, "nested deeper than " + std::to_string(kMaxNesting) + " levels"));
  // yaml-cpp reports by exception; none leaves this function.
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    RepoFile out;
    if (root.IsNull()) return out;
    if (!root.IsMap()) return makeError(atLine(lineOf(root), "not a mapping of keys to values"));
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) return makeError(atLine(lineOf(entry.first), "a key must be a name"));
      if (Status read = readKey(entry.first.Scalar(), entry.second, out); !read.ok()) return read.error();
    }
    return out;
  } catch (const YAML::Exception& e) {
    return makeError(atLine(e.mark.line + 1, e.msg.empty() ? "not valid YAML" : "not valid YAML: " + e.msg));
  } catch (const std::exception& e) {
    return makeError(atLine(1, std::string("not valid YAML: ") + e.what()));
  }
}

RepoSettings serviceSettings(const Config& cfg) {
  RepoSettings s;
  s.maxTurns = cfg.AgentMaxTurns;
  s.timeout = cfg.JobTimeout;
  return s;
}

RepoSettings applyRepoFile(const RepoFile& file, const Config& cfg) {
  RepoSettings s = serviceSettings(cfg);
  if (file.enabled) s.enabled = file.enabled->value;
  if (file.instructions) s.instructions = file.instructions->value;
  if (file.setup) s.setup = file.setup->value;
  if (file.maxTurns) {
    const int asked = file.maxTurns->value;
    if (cfg.AgentMaxTurns > 0 && asked > cfg.AgentMaxTurns) {
      s.warnings.push_back(atLine(file.maxTurns->line, "max_turns " + std::to_string(asked) +
                                                           " is above VORNA_AGENT_MAX_TURNS; using " +
                                                           std::to_string(cfg.AgentMaxTurns)));
    } else {
      s.maxTurns = asked;
    }
  }
  if (file.timeout) {
    const Duration asked = file.timeout->value;
    const Duration cap = cfg.JobTimeoutMax > Duration::zero() ? cfg.JobTimeoutMax : cfg.JobTimeout;
    if (asked > cap) {
      s.warnings.push_back(atLine(file.timeout->line, "timeout " + compactDuration(asked) +
                                                          " is above VORNA_JOB_TIMEOUT_MAX; using " +
                                                          compactDuration(cap)));
      s.timeout = cap;
    } else {
      s.timeout = asked;
    }
  }
  if (file.model) {
    const std::string& asked = file.model->value;
    if (std::find(cfg.RepoModels.begin(), cfg.RepoModels.end(), asked) != cfg.RepoModels.end()) {
      s.model = asked;
    } else {
      s.warnings.push_back(
          atLine(file.model->line,
                 "model " + quote(asked) + " is not in VORNA_REPO_MODELS; using the service's model"));
    }
  }
  return s;
}

std::string compactDuration(Duration d) {
  using namespace std::chrono;
  if (d <= Duration::zero() || d % seconds(1) != Duration::zero()) return formatDuration(d);
  const long long total = duration_cast<seconds>(d).count();
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  std::string out;
  if (h) out += std::to_string(h) + "h";
  if (m) out += std::to_string(m) + "m";
  if (s) out += std::to_string(s) + "s";
  return out;
}

std::string describeRepoSettings(const RepoFile& file, const RepoSettings& applied) {
  std::vector<std::string> parts;
  if (file.enabled && !file.enabled->value) parts.emplace_back("disabled");
  if (file.instructions) parts.emplace_back("instructions");
  if (file.setup) parts.push_back("setup " + count(applied.setup.size(), "command", "commands"));
  if (file.maxTurns) parts.push_back("max_turns " + std::to_string(applied.maxTurns));
  if (file.timeout) parts.push_back("timeout " + compactDuration(applied.timeout));
  if (file.model)
    parts.push_back("model " + (applied.model.empty() ? std::string("(refused)") : applied.model));
  if (parts.empty()) return "nothing set";
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}
