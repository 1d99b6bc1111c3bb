// A job as the journal keeps it: what the intake records of a summons, and
// the journal's small verbs around it. The job rebuilt from such a record is
// the intake's (webhook/intake.h): it judges the delivery again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gitea/events.h"
#include "jobs/job.h"
#include "journal/journal.h"
#include "settings/config.h"

// The record of a summoned job: the delivery's bytes and signature, from which
// it can be rebuilt, and what the status page and the log lines show of it.
JournalJob journalRecord(const Job& job, std::string_view body, std::string_view signature);

// Ends a waiting job that will never run as failed, with the reason as its
// failure text.
Status abandonJob(JobJournal& journal, std::int64_t id, WallTime now, std::string_view reason);

// What keeps the id of job `id`'s tracking comment in the journal once Gitea
// gave it (a failed write is a warning line). The journal must outlive it.
std::function<void(std::int64_t commentId)> commentKeeper(JobJournal& journal, std::int64_t id);
