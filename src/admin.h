// The operator's listener: /metrics, /healthz and the status page at /. Each
// answers GET and HEAD alike (the server leaves out a HEAD answer's body) and
// 405 with "Allow: GET, HEAD" to anything else. What they show comes from
// callbacks, so this unit knows neither the workers nor the metrics library.
#pragma once

#include <functional>
#include <string>

#include "http_server.h"
#include "status_page.h"

inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kHealthPath = "/healthz";
inline constexpr const char* kStatusPath = "/";

struct AdminSources {
  std::function<std::string()> metrics;      // the exposition text (Metrics::serialize)
  std::function<std::string()> health;       // "" while healthy, else why not
  std::function<StatusSnapshot()> snapshot;  // what the status page shows
};

// Registers the paths whose source is set.
void registerAdmin(Routes& routes, AdminSources sources);
