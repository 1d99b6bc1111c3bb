// The egress proxy of one job (VORNA_EGRESS=allowlist): the sandbox's only
// way out. It listens on a Unix socket that is bound into the sandbox, takes
// CONNECT host:port and absolute-form HTTP requests, decides on the name as
// asked against the allow-list, resolves the name itself and connects, never
// looking into TLS. A name that resolves to a loopback, private, link-local or
// metadata address is refused unless private addresses are allowed or the
// entry names that address itself, so that an allowed name cannot be pointed
// at the LAN. Each connection has a thread of its own, at most
// kMaxConnections at once per job; more wait in the socket's backlog.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "run/egress_summary.h"
#include "settings/egress_settings.h"

// Loopback, private (RFC 1918, unique local), link-local (the cloud metadata
// address among them), shared (100.64/10), unspecified or multicast.
bool isPrivateAddress(const boost::asio::ip::address& address);

// The rule that lets host:port out, if any.
const EgressRule* allowingRule(const std::vector<EgressRule>& rules, const std::string& host, int port);

class EgressProxy {
 public:
  static constexpr int kMaxConnections = 64;

  // Listens on a socket in a directory of its own under tmpRoot. tag names the
  // job in its lines: "[egress job TAG] ...".
  static Result<std::unique_ptr<EgressProxy>> start(const std::string& tmpRoot, std::vector<EgressRule> allow,
                                                    bool allowPrivate, std::string tag);
  EgressProxy(const EgressProxy&) = delete;
  EgressProxy& operator=(const EgressProxy&) = delete;
  // Stops listening, ends every connection, joins the threads, removes the socket.
  ~EgressProxy();

  const std::string& socket() const { return socket_; }
  EgressSummary summary() const;

 private:
  EgressProxy() = default;
  void acceptLoop();
  void serve(int client);
  void deny(const std::string& method, const std::string& destination, const std::string& reason, int client);
  void allowed();

  std::vector<EgressRule> allow_;
  bool allowPrivate_ = false;
  std::string tag_;
  std::string dir_, socket_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  EgressSummary summary_;
  std::set<int> open_;  // descriptors of live connections, shut down at the stop
  std::vector<std::thread> threads_;
  int running_ = 0;
  std::condition_variable room_;
};
