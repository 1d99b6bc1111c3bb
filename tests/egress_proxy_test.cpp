// The egress allow-list: its entries, the rules a job gets from URLs, which
// addresses count as private, and the settings' start-up errors. The proxy
// and the relay through real bubblewrap: tests/e2e/sandbox_test.cpp.
#include "run/egress_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "child_process.h"
#include "run/byte_relay.h"
#include "settings/config.h"
#include "support.h"

namespace {

// Good entries are compared as whole rules, bad ones only for failing, and the list parser is then
// checked on blanks and on the error it passes on.
TEST(EgressSettings, EntriesAndTheirErrors) {
  struct Case {
    const char* text;
    EgressRule rule;
  };
  // The stored host is lower-cased and loses its decoration: "*.PyPI.org:443" becomes the host
  // "pypi.org" with the suffix flag set, and "[::1]:22" becomes "::1" without brackets.
  const Case good[] = {
      {"registry.npmjs.org:443", {"registry.npmjs.org", false, 443}},
      {"*.PyPI.org:443", {"pypi.org", true, 443}},
      {"127.0.0.1:8080", {"127.0.0.1", false, 8080}},
      {"[::1]:22", {"::1", false, 22}},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    Result<EgressRule> rule = parseEgressRule(c.text);
    ASSERT_TRUE(rule.ok()) << rule.error().message;
    EXPECT_EQ(rule.value(), c.rule);
  }
  // These entries fail in different ways: no port, ports 0 and 65536 on either side of the valid
  // range, an empty host, a wildcard with nothing below it, a blank inside the host, no colon
  // after the bracket, and a port that is not a number.
  for (const char* bad : {"example.com", "example.com:0", "example.com:65536", ":443", "*.:443",
                          "exa mple.com:1", "[::1]443", "host:https"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseEgressRule(bad).ok());
  }
  // Split at the commas this gives four pieces. Blanks around an entry are trimmed, and the blank
  // second piece and the empty last one are skipped, so a trailing comma is no error.
  Result<std::vector<EgressRule>> list = parseEgressAllow(" a.example:443, ,*.b.example:80,");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value(), (std::vector<EgressRule>{{"a.example", false, 443}, {"b.example", true, 80}}));
  // One bad entry fails the whole list, and the message quotes that entry so that it can be found
  // among the others.
  EXPECT_EQ(parseEgressAllow("a.example:443,nope").error().message, "\"nope\" has no port (host:port)");
}

TEST(EgressSettings, TheRuleOfAURL) {
  // A port in the URL wins; without one, https gives 443 and ssh gives 22. In the form
  // "git@host:acme/api.git" the text after the colon is a path, so the port is 22 there too. User
  // names and paths are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.anthropic.com", "api.anthropic.com:443"},
      {"http://127.0.0.1:4567/v1", "127.0.0.1:4567"},
      {"https://Gitea.Example.com:3000/", "gitea.example.com:3000"},
      {"ssh://git@gitea.example.com:2222/acme/api.git", "gitea.example.com:2222"},
      {"ssh://git@gitea.example.com/acme/api.git", "gitea.example.com:22"},
      {"git@gitea.example.com:acme/api.git", "gitea.example.com:22"},
      {"http://[::1]:8080/", "[::1]:8080"},
  };
  for (const auto& [url, rule] : cases) {
    SCOPED_TRACE(url);
    Result<EgressRule> got = ruleForURL(url);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Comparing the text form also checks the way back from a rule: "::1" must get its brackets
    // again, or its port could not be told from the address.
    EXPECT_EQ(ruleText(got.value()), rule);
  }
  EXPECT_FALSE(ruleForURL("ftp://example.com/").ok());
}

// The result is a pointer to the matching rule, null when none allows the target. Host and port
// must both match, and the letter case of the requested host does not count.
TEST(EgressProxy, WhichRuleAllows) {
  const std::vector<EgressRule> rules = {{"api.example.com", false, 443}, {"pypi.org", true, 443}};
  EXPECT_NE(allowingRule(rules, "API.example.com", 443), nullptr);
  EXPECT_EQ(allowingRule(rules, "api.example.com", 80), nullptr);
  EXPECT_EQ(allowingRule(rules, "evil-api.example.com", 443), nullptr);
  EXPECT_NE(allowingRule(rules, "files.pypi.org", 443), nullptr);
  // A suffix rule names what lies below it, not the name itself nor a look-alike.
  EXPECT_EQ(allowingRule(rules, "pypi.org", 443), nullptr);
  EXPECT_EQ(allowingRule(rules, "evilpypi.org", 443), nullptr);
}

TEST(EgressProxy, PrivateAddresses) {
  for (const char* a : {"127.0.0.1", "127.0.0.2", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                        "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.1", "::1", "::", "fe80::1",
                        "fd00:ec2::254", "fc00::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1"}) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(isPrivateAddress(boost::asio::ip::make_address(a)));
  }
  for (const char* a :
       {"1.1.1.1", "172.32.0.1", "192.169.0.1", "100.128.0.1", "2606:4700::1111", "::ffff:8.8.8.8"}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(isPrivateAddress(boost::asio::ip::make_address(a)));
  }
}

TEST(EgressProxy, TheSummary) {
  EgressSummary s;
  EXPECT_EQ(s.text(), "0 connections allowed, 0 denied");
  s.allowed = 14;
  s.denied["pastebin.com:443"] = 2;
  EXPECT_EQ(s.text(), "14 connections allowed, 2 denied (pastebin.com:443 ×2)");
  // The denied total is the sum over the targets, here 2 + 1 = 3, and the targets are listed by
  // name, not in the order they were added. A count of exactly 1 takes the singular "connection".
  s.allowed = 1;
  s.denied["a.example:80"] = 1;
  EXPECT_EQ(s.text(), "1 connection allowed, 3 denied (a.example:80 ×1, pastebin.com:443 ×2)");
}

TEST(EgressSettings, AllowlistNeedsTheSandboxAndGoodValues) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // "": loads
  };
  const Case cases[] = {
      {{{"VORNA_EGRESS", "allowlist"}},
       "VORNA_EGRESS=allowlist needs VORNA_SANDBOX=bwrap: only a sandbox with a network of its own keeps the "
       "agent's connections to the proxy"},
      {{{"VORNA_EGRESS", "allowlist"}, {"VORNA_SANDBOX", "off"}},
       "VORNA_EGRESS=allowlist needs VORNA_SANDBOX=bwrap: only a sandbox with a network of its own keeps the "
       "agent's connections to the proxy"},
      {{{"VORNA_EGRESS", "on"}}, "invalid VORNA_EGRESS=\"on\": accepted values are off and allowlist"},
      {{{"VORNA_EGRESS", "off"}, {"VORNA_SANDBOX", "bwrap"}}, ""},
      {{{"VORNA_EGRESS", "allowlist"}, {"VORNA_SANDBOX", "bwrap"}, {"VORNA_EGRESS_ALLOW", "x.example"}},
       "invalid VORNA_EGRESS_ALLOW=\"x.example\": \"x.example\" has no port (host:port)"},
      {{{"VORNA_EGRESS", "allowlist"}, {"VORNA_SANDBOX", "bwrap"}, {"VORNA_EGRESS_PRIVATE", "maybe"}},
       "invalid VORNA_EGRESS_PRIVATE=\"maybe\": "},
      {{{"VORNA_EGRESS", "allowlist"}, {"VORNA_SANDBOX", "bwrap"}, {"VORNA_EGRESS_PRIVATE", "yes"}}, ""},
  };
  for (const Case& c : cases) {
    // These two settings are common to the cases, so what a case adds decides whether loading
    // fails.
    Environment env = {{"VORNA_WEBHOOK_SECRET", "s"}, {"VORNA_LISTEN", "127.0.0.1:0"}};
    for (const auto& [k, v] : c.env) env[k] = v;
    SCOPED_TRACE(c.error);
    Result<Config> cfg = loadConfig(env);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message;
      // Of the cases that load, only the one with "yes" sets VORNA_EGRESS_PRIVATE, so its presence
      // stands for the expected true; the other checks that the default is false.
      EXPECT_EQ(cfg->Egress.allowPrivate, c.env.count("VORNA_EGRESS_PRIVATE") > 0);
    } else {
      ASSERT_FALSE(cfg.ok());
      // Only the start is compared, because the "maybe" case leaves out the end of its message.
      EXPECT_TRUE(cfg.error().message.starts_with(c.error)) << cfg.error().message;
    }
  }
}

}  // namespace

namespace {

// A server that speaks first, as an SSH server sends its banner: its first
// bytes may come with the proxy's 200 in one read, and must still reach the
// client (vorna-bot --egress-connect, git's ProxyCommand) after it. Here a
// stand-in for the proxy sends both in one write, so that they come so.
TEST(EgressConnect, AServerThatSpeaksFirstIsHeardFromItsFirstByte) {
  testing_support::TempDir tmp;
  const std::string path = tmp.path + "/egress.socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No terminator is copied: addr was zeroed above, so the byte after the path is already 0. The
  // path has to be shorter than sun_path for that.
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the client does, so its connection can wait in the backlog even if the
  // thread has not reached accept4 yet.
  ASSERT_EQ(::listen(listener, 8), 0);
  const std::string banner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
  std::string asked;
  std::thread proxy([&] {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string rest;
    // The request is taken in before the answer goes out, and its head is kept for the check of
    // the CONNECT line below.
    asked = readHead(client, rest);
    (void)writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n" + banner);
    ::close(client);
  });
  // Standard input is /dev/null, so the client sees the end of its input at once. It must still
  // pass on what the server sends.
  e2e::ProcessResult r = e2e::runProcess(
      {"sh", "-c",
       std::string(VORNA_BOT_BINARY) + " --egress-connect " + path + " git.example.test 22 </dev/null"});
  // The thread writes to asked, so it has to be joined before the test reads that string.
  proxy.join();
  ::close(listener);
  // Only the first line of the head is compared; the headers after it are left open.
  EXPECT_EQ(asked.substr(0, asked.find("\r\n")), "CONNECT git.example.test:22 HTTP/1.1");
  EXPECT_TRUE(r.ok()) << r.describe();
  // Equality checks both directions: no byte of the banner is lost, and nothing of the proxy's 200
  // answer leaks into the output.
  EXPECT_EQ(r.output, banner) << r.describe();
}

}  // namespace
