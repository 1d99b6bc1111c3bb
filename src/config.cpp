#include "config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "utf8.h"

namespace {

constexpr Duration kDefaultTimeout = std::chrono::minutes(20);

const char* rawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Creates dir and its missing parents with mode 0755, like `mkdir -p`.
Status makeDirs(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path p(dir);
  fs::path partial;
  for (const auto& part : p) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return makeError("mkdir " + partial.string() + ": " + errnoText(err));
  }
  return okStatus();
}

}  // namespace

std::string envOr(const char* name, const std::string& fallback) {
  std::string v = rawEnv(name);
  return v.empty() ? fallback : v;
}

std::string systemTempDir() {
  return envOr("TMPDIR", "/tmp");
}

std::string displayPath(const std::string& path) {
  if (!path.empty()) return path;
  return systemTempDir() + " (default)";
}

std::vector<std::string> parseLoginList(const std::string& text) {
  std::vector<std::string> logins;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string_view login = trimSpace(std::string_view(text).substr(start, comma - start));
    if (!login.empty()) logins.emplace_back(login);
    start = comma + 1;
  }
  return logins;
}

Result<bool> parseSwitch(const std::string& text) {
  for (const char* yes : {"true", "1", "yes"})
    if (equalFoldASCII(text, yes)) return true;
  for (const char* no : {"false", "0", "no"})
    if (equalFoldASCII(text, no)) return false;
  return makeError("accepted values are true, false, 1, 0, yes, no (any letter case)");
}

Config loadConfig() {
  Config cfg;
  cfg.ListenAddr = envOr("VORNA_LISTEN", ":8020");
  cfg.WorkspaceRoot = rawEnv("VORNA_WORKSPACE");
  cfg.JobTimeout = kDefaultTimeout;
  if (std::string t = rawEnv("VORNA_JOB_TIMEOUT"); !t.empty()) {
    auto parsed = parseDuration(t);
    if (parsed.ok()) {
      cfg.JobTimeout = parsed.value();
    } else {
      logLine("ignoring invalid VORNA_JOB_TIMEOUT=" + quote(t) + ": " + parsed.error().message);
    }
  }
  cfg.WebhookSecret = rawEnv("VORNA_WEBHOOK_SECRET");
  if (cfg.WebhookSecret.empty()) fatal("VORNA_WEBHOOK_SECRET is required but not set");
  cfg.AllowedUsers = parseLoginList(rawEnv("VORNA_ALLOWED_USERS"));
  if (std::string v = rawEnv("VORNA_REQUIRE_PUSH"); !v.empty()) {
    auto parsed = parseSwitch(v);
    if (!parsed.ok()) fatal("invalid VORNA_REQUIRE_PUSH=" + quote(v) + ": " + parsed.error().message);
    cfg.RequirePush = parsed.value();
  }
  if (!cfg.WorkspaceRoot.empty()) {
    if (Status made = makeDirs(cfg.WorkspaceRoot); !made.ok())
      fatal("create workspace root " + cfg.WorkspaceRoot + ": " + made.error().message);
  }
  return cfg;
}
