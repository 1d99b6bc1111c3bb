// How a delivery is judged, the same whether it arrives on the webhook now
// or is resumed from the journal after a restart: its signature, its JSON,
// the trigger rules, and who may summon. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "gitea/events.h"
#include "jobs/job.h"
#include "journal/journal.h"
#include "settings/config.h"
#include "webhook/commands.h"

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
  std::optional<Trigger> trigger;      // the bot was summoned
  std::optional<Command> command;      // a command (VORNA_COMMANDS): then never a trigger
  std::optional<std::string> refusal;  // summoned or commanded, by a sender who may not (the skip line's text)

  bool summons() const { return fault == DeliveryFault::None && trigger && !refusal; }
};

// The one acceptance test of a delivery: signature first (nothing unsigned is
// parsed), then JSON validity, then whether it is a command, else the trigger
// rules (permissions decoded only for the push gate), then the sender checks
// when it summons or commands.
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
