// The intake of a summons: how a delivery is judged, the same whether it
// arrives on the webhook now or is resumed from the journal after a restart
// (its signature, its JSON, the trigger rules, and who may summon; pure, no
// I/O), and the Intake that accepts a summoned job: journal, queue, and what
// vorna says of it on Gitea.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "gitea/events.h"
#include "jobs/job.h"
#include "jobs/job_queue.h"
#include "journal/journal.h"
#include "settings/config.h"
#include "webhook/commands.h"

class DailyBudget;
class Feedback;
class Metrics;

// Why a delivery cannot be judged at all.
enum class DeliveryFault {
  None,
  MissingSignature,
  BadSignature,  // not the body's HMAC under VORNA_WEBHOOK_SECRET
  InvalidJSON,
  Undecodable,  // JSON, but not the event its type names
};

// What a delivery is, judged under today's settings.
struct Judgement {
  DeliveryFault fault = DeliveryFault::None;
  std::string decodeError;  // Undecodable: the decoder's message
  // With no fault:
  GiteaEvent event;
  std::optional<Trigger> trigger;  // the bot was summoned
  std::optional<Command> command;  // a command (VORNA_COMMANDS): then never a trigger
  std::optional<std::string>
      refusal;  // summoned or commanded, by a sender who may not (the skip line's text)

  bool summons() const { return fault == DeliveryFault::None && trigger && !refusal; }
};

// The one acceptance test of a delivery: signature first (nothing unsigned is
// parsed), then the body decoded once, then whether it is a command, else the
// trigger rules (permissions decoded only for the push gate), then the sender
// checks when it summons or commands. A body the decoder refuses is parsed
// again only to tell invalid JSON from a value of the wrong type, so every
// body is judged as if tested for JSON first.
Judgement judgeDelivery(const Config& cfg, std::string_view eventType, std::string_view body,
                        std::string_view signature);

// The issue or pull request a judged delivery is about: its repository's full
// name and number (0 when the event names none).
struct NamedItem {
  std::string Repo;
  std::int64_t Number = 0;
};
NamedItem namedItem(const Judgement& judged);

// The signature is the body's HMAC-SHA-256 under the secret (compared in constant time).
bool signatureValid(std::string_view secret, std::string_view body, std::string_view signature);

// Why the sender of a summons may not summon vorna (the allow-list, the push
// gate: the text of its skip line), or nothing when they may.
std::optional<std::string> summonRefusal(const Config& cfg, std::string_view eventType,
                                         const GiteaEvent& event);

// The job a waiting entry holds, judged again as the endpoint would judge its
// delivery now: the signature under the current secret, the trigger rules and
// who may summon. The error says why it may not run, e.g. "its signature does
// not match VORNA_WEBHOOK_SECRET" or "no vorna trigger".
Result<Job> rebuildJob(const Config& cfg, const JournalEntry& entry);

// Whether an entry is what the service wrote: its signature verifies against
// its body under the current secret, and its item is the one the body names.
// The error says why not, e.g. "its item is acme/api#2, its delivery names
// acme/api#1".
Status verifyEntry(const Config& cfg, const JournalEntry& entry);

// "[skip] EVENT(action=ACTION) on OWNER/REPO by @LOGIN — WHY", values from the delivery escaped.
std::string skipLine(std::string_view eventType, const GiteaEvent& event, std::string_view why);

// What became of a summons given to the intake.
enum class IntakeOutcome {
  Queued,              // in the journal and the queue, acknowledged on Gitea
  Replay,              // the journal accepted the same body before: nothing done
  JournalUnavailable,  // the journal could not record it: nothing queued
  QueueFull,           // the bound on all waiting jobs, the journal's or the queue's
  ItemFull,            // the bound on one item's waiting jobs
  BudgetSpent,         // the daily agent budget is spent: nothing queued
  LabelQueued,         // a job the trigger label summoned waits or runs on the item: nothing done
};

// What the intake reports to besides the queue, when configured; each must outlive it.
struct IntakeParts {
  JobJournal* journal = nullptr;  // the job journal; without one, NullJournal
  Feedback* feedback = nullptr;   // feedback on Gitea
  DailyBudget* budget = nullptr;  // the agent's daily budget: once it is spent, no summons is queued
  // With a shared journal, which is the deployment's queue: told each job
  // accepted here, instead of queueing it; whichever instance has a worker
  // free claims it from the journal.
  std::function<void(Job job)> accepted = nullptr;
};

// The one way a summoned job enters the queue, from the webhook and from the
// journal at start-up. Each outcome writes its own log lines, before anything
// is said on Gitea and before a worker can take the job: "[skip] ..." (a
// replay, the budget spent), "[queue] ..." and then "[queue] NOT RECORDED ..."
// or the queue's FULL line. Safe from many threads.
class Intake {
 public:
  Intake(JobQueue& queue, const Config& cfg, IntakeParts parts = {});
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // A summons is queued only once the journal holds it, and a body accepted
  // before is not queued again; the budget is asked first. `body` and
  // `signature` are the delivery's, which the journal keeps.
  // `id`, when given, is set to the job's number in the journal once it is queued.
  IntakeOutcome accept(Job job, const std::string& body, const std::string& signature,
                       std::int64_t* id = nullptr);

  // A waiting job of the journal, rebuilt at start-up, queued again (its
  // tracking comment, with progress comments, told so with the `ahead` jobs
  // queued again before it). False when the queue holds its bound: then
  // nothing is logged, the caller says so once for all.
  bool resume(Job job, const JournalEntry& entry, std::size_t ahead);

  // A command whose sender may send it, carried out on the queue, the journal
  // and Gitea (see commands.h), counted in `metrics` when given.
  void carryOut(const Command& command, const std::string& sender, Metrics* metrics);

 private:
  // Queues the item's last job that ended failed, interrupted or stopped again.
  void retry(const Command& command, const std::string& sender, Metrics* metrics);

  const Config cfg_;
  JobQueue& queue_;
  JobJournal& journal_;
  Feedback* const feedback_;
  DailyBudget* const budget_;
  const std::function<void(Job job)> accepted_;
  const std::size_t workers_;  // VORNA_WORKERS, for the jobs ahead of a new one
  // From the journal's write to the queue one delivery at a time: the queue
  // then holds the jobs in the journal's order, the order a restart resumes.
  std::mutex order_;
};
