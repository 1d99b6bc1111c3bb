// The webhook endpoint: authenticates a delivery, lets the trigger rules judge
// it, gives a summoned job to the intake and answers at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gitea/events.h"
#include "http/http_types.h"
#include "jobs/job_queue.h"
#include "settings/config.h"
#include "webhook/intake.h"

inline constexpr const char* kWebhookPath = "/gitea-webhook";
inline constexpr std::size_t kMaxBodyBytes = 25 * 1024 * 1024;

class Metrics;

// What the endpoint reports to besides the queue; each must outlive the routes.
struct IntakeServices {
  Feedback* feedback = nullptr;   // feedback on Gitea, when configured
  JobJournal* journal = nullptr;  // the job journal, when configured; else one that keeps nothing
  Metrics* metrics = nullptr;     // the operator's metrics, when configured
  // The agent's daily budget, when configured: once it is spent, no summons is queued.
  DailyBudget* budget = nullptr;
};

// Registers the endpoint at kWebhookPath, its summonses given to `intake`;
// both must outlive the routes.
void registerWebhook(Routes& routes, Intake& intake, const Config& cfg, Metrics* metrics = nullptr);
// The same with an intake of its own over the queue and the services.
void registerWebhook(Routes& routes, JobQueue& queue, const Config& cfg, const IntakeServices& services = {});

// The endpoint itself, for callers that route on their own. A summons is
// answered 202 only once the journal holds it (at once without a journal). Every answer is
// counted in `metrics`, when given: 202 as "queued", the skips and the 503s
// each as its cause, any other as "refused_" and the status.
HttpResponse handleWebhook(HttpRequest& req, Intake& intake, const Config& cfg, Metrics* metrics = nullptr);

// "issue=\"...\"", "pr=...", "comment=...", "review=..." or "(no body)".
std::string skipHint(std::string_view eventType, const GiteaEvent& event);

// The body trimmed, line feeds as blanks, cut after 120 bytes with "…".
std::string excerpt(std::string_view body);
