// One unit of work: a summons that was accepted, as the queue, the workers and
// the journal pass it on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gitea/events.h"

class TrackingComment;  // feedback/feedback.h

// One unit of work: built by the endpoint, queued by value, then owned by the worker.
struct Job {
  std::string EventType;
  GiteaEvent Event;
  ::Trigger Trigger;
  std::int64_t JournalID = 0;                      // its number in the job journal; 0 without one
  std::chrono::system_clock::time_point Queued{};  // when it joined the queue (JobQueue::enqueue)
  // The journal's number of the earlier job of the same item whose agent
  // session this one continues (VORNA_RESUME=item); 0: a new session. Set
  // by the worker as the job starts.
  std::int64_t ContinuesJob = 0;
  // The job's tracking comment on Gitea, shared by every copy of the job; null without one.
  std::shared_ptr<TrackingComment> Tracking = nullptr;
  // A retry command's job: the job whose delivery it runs again, and the
  // prompt's section that says so; 0 and empty otherwise.
  std::int64_t RetryOf = 0;
  std::string RetryNote{};
};
