// A job as the journal keeps it, and back: what the endpoint records of a
// summons, and the job rebuilt from that record after a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"
#include "events.h"
#include "journal.h"
#include "status_page.h"

// The record of a summoned job: the delivery's bytes and signature, from which
// it can be rebuilt, and what the status page and the log lines show of it.
JournalJob journalRecord(const Job& job, std::string_view body, std::string_view signature);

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

// Ends a waiting job that will never run as failed, with the reason as its
// failure text.
Status abandonJob(JobJournal& journal, std::int64_t id, WallTime now, std::string_view reason);

// What keeps the id of job `id`'s tracking comment in the journal once Gitea
// gave it (a failed write is a warning line). The journal must outlive it.
std::function<void(std::int64_t commentId)> commentKeeper(JobJournal& journal, std::int64_t id);

// The job as the status page shows it.
JobView journalView(const JournalEntry& entry);

// "2026/12/24 10:31:02", local time, the form of the log lines' own.
std::string localTimeText(WallTime t);
