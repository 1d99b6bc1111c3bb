// What the journal and the status page show of a job: its item, title,
// branch hint, reason and summoner, taken from the delivery one way.
#pragma once

#include <cstdint>
#include <string>

#include "gitea/events.h"
#include "jobs/job.h"

struct JobSummary {
  std::string Repo;  // owner/name
  std::int64_t Number = 0;
  std::string HTMLURL;   // the issue or pull request on Gitea
  std::string Title;     // the item's
  std::string Branch;    // the pull request's head branch; empty when there is none
  std::string Reason;    // "mention", "assigned", ...
  std::string Summoner;  // the login that summoned the bot
};

JobSummary summarizeJob(const Job& job);
