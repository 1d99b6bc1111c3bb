// The relay's connect mode (the ProxyCommand of git over SSH in the sandbox)
// through the real binary, against a stand-in for the egress proxy on a Unix
// socket: what the destination sends before the client says anything (an SSH
// server's banner) may come in the same read as the proxy's answer, and must
// reach the client, not end the tunnel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "child_process.h"
#include "support.h"

using namespace testing_support;

TEST(EgressConnect, WhatTheDestinationSaysFirstReachesTheClient) {
  TempDir dir;
  const std::string path = dir.path + "/proxy.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string banner = "SSH-2.0-stand-in\r\n";
  std::string asked;
  std::thread proxy([&] {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    while (asked.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      asked.append(buf, static_cast<std::size_t>(n));
    }
    // The answer and the banner in one write: one read takes both.
    const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n" + banner;
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  });
  const e2e::ProcessResult r =
      e2e::runProcess({VORNA_BOT_BINARY, "--egress-connect", path, "git.example.test", "22"});
  proxy.join();
  ::close(listener);
  EXPECT_EQ(asked.rfind("CONNECT git.example.test:22 HTTP/1.1\r\n", 0), 0u) << asked;
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.output, banner) << r.describe();
}
