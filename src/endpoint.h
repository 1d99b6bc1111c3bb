// The webhook endpoint: authenticates a delivery, lets the trigger rules judge
// it, queues a summoned job and answers at once.
#pragma once

#include <string>
#include <string_view>

#include "config.h"
#include "events.h"
#include "http_server.h"
#include "job_queue.h"

inline constexpr const char* kWebhookPath = "/gitea-webhook";
inline constexpr std::size_t kMaxBodyBytes = 25 * 1024 * 1024;

class Feedback;
class Metrics;

// What the endpoint reports to besides the queue; each is optional and must
// outlive the routes.
struct IntakeServices {
  Feedback* feedback = nullptr;  // feedback on Gitea, when configured
  Metrics* metrics = nullptr;    // the operator's metrics, when configured
};

// Registers the endpoint at kWebhookPath.
void registerWebhook(Routes& routes, JobQueue& queue, const Config& cfg, const IntakeServices& services = {});

// The endpoint itself, for callers that route on their own. Every answer is
// counted in services.metrics: 202 as "queued", 200 as "skipped", any other
// as "refused_" and the status.
HttpResponse handleWebhook(HttpRequest& req, JobQueue& queue, const Config& cfg,
                           const IntakeServices& services = {});

// "issue=\"...\"", "pr=...", "comment=...", "review=..." or "(no body)".
std::string skipHint(std::string_view eventType, const GiteaEvent& event);

// The body trimmed, line feeds as blanks, cut after 120 bytes with "…".
std::string excerpt(std::string_view body);

// Lower-case hex HMAC-SHA-256 of body keyed with secret.
std::string hmacSha256Hex(std::string_view secret, std::string_view body);
