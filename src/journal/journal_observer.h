// Keeps each job's life in the journal as the workers report it: running when
// it starts, then done, failed (with its failure text and elapsed time) or
// interrupted, when the stop cut it short.
#pragma once

#include "jobs/workers.h"
#include "journal/journal.h"

// A failed write is the journal's own error ("journal FILE: mark job 7 done:
// REASON"), which the workers log and try again. Jobs without a journal
// number are not recorded.
class JournalObserver final : public JobRecord {
 public:
  // The journal must outlive the object.
  explicit JournalObserver(Journal& journal) : journal_(journal) {}
  Status started(const Job& job) override;
  Status finished(const Job& job, const JobOutcome& outcome) override;

 private:
  Journal& journal_;
};
