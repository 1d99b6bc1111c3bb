// The webhook endpoint: authenticates a delivery, lets the trigger rules judge
// it, queues a summoned job and answers at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "events.h"
#include "http_server.h"
#include "job_queue.h"

inline constexpr const char* kWebhookPath = "/gitea-webhook";
inline constexpr std::size_t kMaxBodyBytes = 25 * 1024 * 1024;

class DailyBudget;
class Feedback;
class Journal;
class Metrics;

// What the endpoint reports to besides the queue; each is optional and must
// outlive the routes.
struct IntakeServices {
  Feedback* feedback = nullptr;  // feedback on Gitea, when configured
  Journal* journal = nullptr;    // the job journal, when configured
  Metrics* metrics = nullptr;    // the operator's metrics, when configured
  DailyBudget* budget =
      nullptr;  // the agent's daily budget, when configured: once spent, no summons is queued
};

// Registers the endpoint at kWebhookPath.
void registerWebhook(Routes& routes, JobQueue& queue, const Config& cfg, const IntakeServices& services = {});

// The endpoint itself, for callers that route on their own. With a journal, a
// summons is answered 202 only once the journal holds it. Every answer is
// counted in services.metrics: 202 as "queued", 200 as "skipped", any other
// as "refused_" and the status.
HttpResponse handleWebhook(HttpRequest& req, JobQueue& queue, const Config& cfg,
                           const IntakeServices& services = {});

// The signature is the body's HMAC-SHA-256 under the secret (compared in constant time).
bool signatureValid(std::string_view secret, std::string_view body, std::string_view signature);

// Why the sender of a summons may not summon vorna (the allow-list, the push
// gate: the text of its skip line), or nothing when they may.
std::optional<std::string> summonRefusal(const Config& cfg, std::string_view eventType,
                                         const GiteaEvent& event);

// "issue=\"...\"", "pr=...", "comment=...", "review=..." or "(no body)".
std::string skipHint(std::string_view eventType, const GiteaEvent& event);

// The body trimmed, line feeds as blanks, cut after 120 bytes with "…".
std::string excerpt(std::string_view body);

// Lower-case hex HMAC-SHA-256 of body keyed with secret.
std::string hmacSha256Hex(std::string_view secret, std::string_view body);
