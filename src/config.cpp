#include "config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mirrors.h"

namespace {

constexpr Duration kDefaultTimeout = std::chrono::minutes(20);
constexpr int kMaxWorkers = 64;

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
  if (std::string w = rawEnv("VORNA_WORKERS"); !w.empty()) {
    // Digits only: no sign, blank or fraction slips through.
    int n = 0;
    bool whole = w.find_first_not_of("0123456789") == std::string::npos &&
                 std::from_chars(w.data(), w.data() + w.size(), n).ec == std::errc{};
    if (whole && n >= 1 && n <= kMaxWorkers) {
      cfg.WorkerCount = n;
    } else {
      logLine("ignoring invalid VORNA_WORKERS=" + quote(w) + ": not a whole number from 1 to " +
              std::to_string(kMaxWorkers) + "; keeping the default 1");
    }
  }
  cfg.WebhookSecret = rawEnv("VORNA_WEBHOOK_SECRET");
  if (cfg.WebhookSecret.empty()) fatal("VORNA_WEBHOOK_SECRET is required but not set");
  cfg.AllowedUsers = parseLoginList(rawEnv("VORNA_ALLOWED_USERS"));
  if (auto cache = parseRepoCache(rawEnv("VORNA_REPO_CACHE")); cache.ok()) {
    cfg.RepoCache = cache.value();
  } else {
    logLine("ignoring invalid VORNA_REPO_CACHE=" + quote(rawEnv("VORNA_REPO_CACHE")) + ": " +
            cache.error().message + "; every job clones over SSH");
  }
  if (!cfg.WorkspaceRoot.empty()) {
    if (Status made = makeDirs(cfg.WorkspaceRoot); !made.ok())
      fatal("create workspace root " + cfg.WorkspaceRoot + ": " + made.error().message);
  }
  if (!cfg.RepoCache.empty()) {
    if (Status made = makeDirs(cfg.RepoCache); !made.ok())
      fatal("create repository cache " + cfg.RepoCache + ": " + made.error().message);
  }
  return cfg;
}
