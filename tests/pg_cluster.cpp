#include "pg_cluster.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// Debian keeps the server's programs off PATH.
const std::string kBin = "/usr/lib/postgresql/15/bin/";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether every directory above `path` lets others through: the server's user
// must reach its directory.
bool othersMayEnter(const std::filesystem::path& path) {
  for (std::filesystem::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

std::string makeDir(const std::string& pattern) {
  std::string t = pattern;
  if (!::mkdtemp(t.data())) return "";
  return t;
}

}  // namespace

std::string PgCluster::run(const std::string& command, bool& ok) const {
  const std::string full = (user_.empty() ? "" : "runuser -u " + user_ + " -- ") + command + " 2>&1";
  std::string out;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) {
    ok = false;
    return "popen failed";
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

PgCluster::PgCluster() {
  if (::access((kBin + "initdb").c_str(), X_OK) != 0) {
    error_ = kBin + "initdb not found: install the Debian package postgresql";
    return;
  }
  if (::geteuid() == 0) {
    // initdb refuses root.
    user_ = ::getpwnam("postgres") ? "postgres" : "nobody";
  }
  std::filesystem::path scratch = VORNA_PG_SCRATCH;
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  if (!user_.empty() && !othersMayEnter(scratch)) scratch = "/var/tmp";
  base_ = makeDir((scratch / "pg-XXXXXX").string());
  // A socket's path has room for about 100 bytes.
  sockDir_ = base_.size() < 80 ? base_ : makeDir("/tmp/vorna-pg-XXXXXX");
  if (base_.empty() || sockDir_.empty()) {
    error_ = "cannot make the cluster's directory under " + scratch.string();
    return;
  }
  if (!user_.empty()) {
    const passwd* pw = ::getpwnam(user_.c_str());
    for (const std::string& d : {base_, sockDir_})
      if (::chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        error_ = "chown " + d + " failed";
        return;
      }
  }
  bool ok = false;
  const std::string out = run(
      kBin + "initdb --no-sync -A trust -U vorna -E UTF8 --locale=C.UTF-8 -D " + quoted(base_ + "/data"), ok);
  if (!ok) {
    error_ = "initdb failed: " + out;
    return;
  }
  if (!start()) return;
}

bool PgCluster::start() {
  bool ok = false;
  // No TCP port at all: the socket's name only needs a number.
  const std::string opts =
      "-k " + sockDir_ + " -c listen_addresses= -p 5432 -c fsync=off -c max_connections=200";
  const std::string out = run(kBin + "pg_ctl -w -t 60 -D " + quoted(base_ + "/data") + " -l " +
                                  quoted(base_ + "/server.log") + " -o " + quoted(opts) + " start",
                              ok);
  if (!ok) {
    error_ = "pg_ctl start failed: " + out + log();
    return false;
  }
  running_ = true;
  return true;
}

bool PgCluster::stop() {
  if (!running_) return true;
  bool ok = false;
  const std::string out = run(kBin + "pg_ctl -w -t 60 -m fast -D " + quoted(base_ + "/data") + " stop", ok);
  if (!ok) {
    error_ = "pg_ctl stop failed: " + out;
    return false;
  }
  running_ = false;
  return true;
}

PgCluster::~PgCluster() {
  if (running_) {
    bool ok = false;
    run(kBin + "pg_ctl -w -t 60 -m immediate -D " + quoted(base_ + "/data") + " stop", ok);
  }
  std::error_code ec;
  if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  if (!sockDir_.empty() && sockDir_ != base_) std::filesystem::remove_all(sockDir_, ec);
}

PgCluster& PgCluster::shared() {
  static PgCluster cluster;
  return cluster;
}

std::string PgCluster::uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + sockDir_ + "&user=vorna";
}

std::string PgCluster::newDatabase() {
  const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  const std::string out = sql("postgres", "CREATE DATABASE " + name);
  if (out.rfind("ERROR", 0) == 0) error_ = out;
  return uri(name);
}

std::string PgCluster::sql(const std::string& database, const std::string& statements) const {
  bool ok = false;
  // psql as this process's user: trust lets any local user in as vorna.
  std::string full = "/usr/bin/psql -X -q -At -v ON_ERROR_STOP=1 " + quoted(uri(database)) + " -c " +
                     quoted(statements) + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(full.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) return "ERROR: " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string PgCluster::log() const {
  std::ifstream in(base_ + "/server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
