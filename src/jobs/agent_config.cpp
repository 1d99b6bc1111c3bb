#include "jobs/agent_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <fstream>

#include "base/text.h"

namespace {

// The configuration holds a few settings and per-project state: far below this.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

std::string valueOf(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

std::string agentConfigFile(const Environment& env) {
  if (std::string dir = valueOf(env, "CLAUDE_CONFIG_DIR"); !dir.empty()) return dir + "/.claude.json";
  std::string home = valueOf(env, "HOME");
  if (home.empty())
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
  return (home.empty() ? std::string(".") : home) + "/.claude.json";
}

Status giteaMcpRegistered(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return makeError(errno == ENOENT ? "no such file" : errnoText(errno));
  std::ifstream in(file, std::ios::binary);
  if (!in) return makeError("cannot be read");
  std::string text(kMaxConfigBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConfigBytes) return makeError("larger than 16 MiB");
  boost::system::error_code ec;
  const boost::json::value config = boost::json::parse(text, ec);
  if (ec || !config.is_object()) return makeError("not a JSON object");
  const boost::json::value* servers = config.as_object().if_contains("mcpServers");
  if (!servers || !servers->is_object() || servers->as_object().empty())
    return makeError("it registers no MCP server for every directory");
  if (servers->as_object().contains(kGiteaMcpServer)) return okStatus();
  std::string names;
  for (const auto& [name, ignored] : servers->as_object())
    names += (names.empty() ? "" : ", ") + escapeControls(name);
  return makeError("its MCP servers are: " + names);
}
