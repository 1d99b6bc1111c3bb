// Where a sandboxed job may connect (VORNA_EGRESS, VORNA_EGRESS_ALLOW,
// VORNA_EGRESS_PRIVATE): the allow-list that the egress proxy holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

enum class EgressMode {
  Unset,      // as Off, with a start-up warning when the sandbox is on
  Off,        // the sandbox shares the machine's network
  Allowlist,  // a network of the sandbox's own; out only through the proxy
};

// "off" or "allowlist"; "" is Unset.
Result<EgressMode> parseEgressMode(std::string_view text);

// One entry: host:port, or *.suffix:port for every name below suffix.
struct EgressRule {
  std::string host;  // lower case; for a suffix rule the suffix without "*."
  bool suffix = false;
  int port = 0;
  bool operator==(const EgressRule&) const = default;
};

// "host:port" or "*.suffix:port", IPv6 addresses in brackets ("[::1]:443").
Result<EgressRule> parseEgressRule(std::string_view text);

// A comma-separated list of entries, blanks around them ignored; the first bad
// entry is an error naming it.
Result<std::vector<EgressRule>> parseEgressAllow(std::string_view text);

// The rule as written: "host:port", "*.suffix:port", "[::1]:443".
std::string ruleText(const EgressRule& rule);

// host:port of a URL (http, https, ssh, or scp-like user@host:path, whose port
// is 22); none for what has no host.
Result<EgressRule> ruleForURL(std::string_view url);

struct EgressSettings {
  EgressMode mode = EgressMode::Unset;
  std::vector<EgressRule> allow;  // VORNA_EGRESS_ALLOW
  bool allowPrivate = false;      // VORNA_EGRESS_PRIVATE: names may resolve to private addresses
  bool on() const { return mode == EgressMode::Allowlist; }
};
