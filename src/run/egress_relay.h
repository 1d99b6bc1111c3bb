// The inside half of egress (VORNA_EGRESS=allowlist), run by the service's
// own binary in the job's sandbox, whose network namespace has nothing but
// its own loopback:
//
//   vorna-bot --egress-relay SOCKET PROXY [TUNNEL...] -- PROGRAM ARGS...
//     listens on PROXY (127.0.0.1:3128), and forwards every connection to
//     the egress proxy's Unix socket as it is (the client speaks the proxy's
//     protocol); listens on each TUNNEL (an allowed host:port on loopback,
//     such as a model gateway on 127.0.0.1, which NO_PROXY sends direct) and
//     forwards each connection through the proxy with CONNECT TUNNEL; then
//     runs PROGRAM and ends as it ends. Stop signals are left to PROGRAM
//     (they reach every process of the sandbox): the relay stays while it runs.
//   vorna-bot --egress-connect SOCKET HOST PORT
//     CONNECT HOST:PORT through the proxy, then standard input and output
//     to and from it: ssh's ProxyCommand.
#pragma once

#include <string>
#include <vector>

// args: what follows the mode's own argument. Both return the exit status.
int egressRelayMain(const std::vector<std::string>& args);
int egressConnectMain(const std::vector<std::string>& args);
