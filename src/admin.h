// The operator's listener: /metrics, /healthz (liveness), /readyz (whether a
// summons would be taken now) and the status page at /. Each
// answers GET and HEAD alike (the server leaves out a HEAD answer's body) and
// 405 with "Allow: GET, HEAD" to anything else. What they show comes from
// callbacks, so this unit knows neither the workers nor the metrics library.
//
// Each answers only a request whose Host names the listener as an operator
// reaches it (operatorHostAllowed), and 421 to any other: a web page that
// rebinds its own name to the operator's loopback (an SSH tunnel puts the
// listener there) would otherwise read the answers as its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"
#include "status_page.h"

inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kHealthPath = "/healthz";
inline constexpr const char* kReadyPath = "/readyz";
inline constexpr const char* kStatusPath = "/";

struct AdminSources {
  std::function<std::string()> metrics;      // the exposition text (Metrics::serialize)
  std::function<std::string()> health;       // "" while healthy, else why not
  std::function<StatusSnapshot()> snapshot;  // what the status page shows
  std::function<std::string()> ready;        // "" while a summons would be taken, else why not
};

// Registers the paths whose source is set; `hosts` are the further names
// (lower case) they answer to.
void registerAdmin(Routes& routes, AdminSources sources, std::vector<std::string> hosts = {});

// Whether a Host value names the operator's listener: an IP literal (IPv4, or
// IPv6 in brackets), "localhost", or one of `hosts` (lower case), each with
// or without a port; names compared ignoring ASCII case. A missing Host ("")
// does not.
bool operatorHostAllowed(std::string_view host, const std::vector<std::string>& hosts);
