/*
 * Turns the text of the egress settings into rules of host, port and suffix flag, and rules back
 * into text. parseEgressAllow cuts a list into entries for parseEgressRule, and ruleForURL reduces
 * a URL to host:port for the same function, so rules from both have lower-case hosts and ports
 * within range. No state is kept between calls, and bad input comes back as an error value.
 */
#include "settings/egress_settings.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace {

std::string lower(std::string_view text) {
  return asciiLower(std::string(text));
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// from_chars skips no blanks and stops at the first non-digit, so end must be the end of the text:
// "443x" is refused by that, "70000" by the range and an empty text by ec.
std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

Result<EgressMode> parseEgressMode(std::string_view text) {
  if (text.empty()) return EgressMode::Unset;
  if (text == "off") return EgressMode::Off;
  if (text == "allowlist") return EgressMode::Allowlist;
  return makeError("accepted values are off and allowlist");
}

Result<EgressRule> parseEgressRule(std::string_view text) {
  const std::string shown = "\"" + std::string(text) + "\"";
  EgressRule rule;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return makeError(shown + " is not [address]:port");
    // For "[::1]:443" close is 4: the host is the 3 characters from 1, "::1", and the port starts
    // at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    for (char c : host)
      if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
            (c >= 'A' && c <= 'F')))
        return makeError(shown + " is not [address]:port");
  } else {
    // The last colon splits, so a bare "::1:443" gives the host "::1", which hostChar refuses for
    // its colons; IPv6 needs the brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return makeError(shown + " has no port (host:port)");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.starts_with("*.")) {
      rule.suffix = true;
      host.remove_prefix(2);
    }
    if (host.empty()) return makeError(shown + " has no host (host:port)");
    for (char c : lower(host))
      if (!hostChar(c)) return makeError(shown + " is not host:port or *.suffix:port");
  }
  // Only "[]:443" and its like get here without a host; the other branch has already refused an
  // empty one.
  if (host.empty()) return makeError(shown + " has no host (host:port)");
  std::optional<int> p = parsePort(port);
  if (!p) return makeError(shown + " has no port from 1 to 65535");
  rule.host = lower(host);
  rule.port = *p;
  return rule;
}

Result<std::vector<EgressRule>> parseEgressAllow(std::string_view text) {
  std::vector<EgressRule> out;
  // Empty text takes one pass and gives an empty list. The last entry sets comma to the size and
  // at to one past it, which ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trimmed(text.substr(at, comma - at));
    at = comma + 1;
    if (item.empty()) continue;
    Result<EgressRule> rule = parseEgressRule(item);
    if (!rule.ok()) return rule.error();
    out.push_back(rule.value());
  }
  return out;
}

std::string ruleText(const EgressRule& rule) {
  // In a parsed rule a colon can only come from the bracketed form, so with the brackets back
  // parseEgressRule reads the same rule again.
  const bool v6 = rule.host.find(':') != std::string::npos;
  return (rule.suffix ? "*." : "") + (v6 ? "[" + rule.host + "]" : rule.host) + ":" +
         std::to_string(rule.port);
}

Result<EgressRule> ruleForURL(std::string_view url) {
  int defaultPort = 0;
  std::string_view rest;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::string name = lower(url.substr(0, scheme));
    defaultPort = name == "https" ? 443 : name == "http" ? 80 : name == "ssh" || name == "git+ssh" ? 22 : 0;
    if (defaultPort == 0) return makeError("no known port for " + name + " URLs");
    rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
  } else {
    // scp-like: [user@]host:path
    defaultPort = 22;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return makeError("not a URL");
    rest = url.substr(0, colon);
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return parseEgressRule(std::string(rest) + ":22");
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  const bool bracketed = !rest.empty() && rest[0] == '[';
  const auto close = bracketed ? rest.find(']') : std::string_view::npos;
  const auto colon = rest.rfind(':');
  // In "[::1]" the last colon is at 2, before the bracket at 4, so it belongs to the address and
  // the scheme's port is added; in "[::1]:8443" it is at 5 and the URL's own port counts.
  const bool hasPort =
      colon != std::string_view::npos && (!bracketed || (close != std::string_view::npos && colon > close));
  if (hasPort) return parseEgressRule(rest);
  std::string withPort(rest);
  if (!bracketed && withPort.find(':') != std::string::npos) withPort = "[" + withPort + "]";
  return parseEgressRule(withPort + ":" + std::to_string(defaultPort));
}
