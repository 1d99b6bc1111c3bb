// A real PostgreSQL 15 for the tests of the shared journal, started by the
// test itself: initdb into a scratch directory of the build tree (trust
// authentication, superuser vorna), the server listening on a Unix socket in
// a directory of its own and on no TCP port, stopped and removed with the
// object. As root it runs as the user postgres (or nobody), since initdb
// refuses root. Debian's own cluster, if any, is not used.
#pragma once

#include <memory>
#include <string>

namespace testing_support {

class PgCluster {
 public:
  // Makes and starts the cluster; error() says why when it could not.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The one cluster of this test process, for tests that never stop it.
  static PgCluster& shared();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A new empty database; its libpq URI ("postgresql:///NAME?host=DIR&user=vorna").
  std::string newDatabase();
  // The URI of an existing database.
  std::string uri(const std::string& database) const;

  // Runs SQL in `database` with psql; its output (tuples only, unaligned), or
  // "ERROR: ..." when psql failed.
  std::string sql(const std::string& database, const std::string& statements) const;

  // Stops the server (fast: connections are ended) and starts it again on
  // the same directory; false with error() when that failed.
  bool stop();
  bool start();

  // The server's log so far.
  std::string log() const;

 private:
  std::string run(const std::string& command, bool& ok) const;

  std::string error_;
  std::string base_;     // holds data/ and the log
  std::string sockDir_;  // the socket's directory
  std::string user_;     // who runs the server: "" for this process's user
  int databases_ = 0;
  bool running_ = false;
};

}  // namespace testing_support
