// Records each job's life in the journal as the workers report it: running
// when it starts, then done, failed (with its failure text and elapsed time)
// or interrupted, when the stop cut it short.
#pragma once

#include "clean_stop.h"
#include "journal.h"
#include "workers.h"

// A write that fails is logged as a warning with the journal's own error
// ("warning: journal FILE: mark job 7 done: REASON"); the job itself goes on.
// Jobs without a journal number are not recorded.
class JournalObserver final : public JobObserver {
 public:
  // Both must outlive the object.
  JournalObserver(Journal& journal, const Interruptions& stop) : journal_(journal), stop_(stop) {}
  void jobStarted(const Job& job) override;
  void jobFinished(const Job& job, const Status& outcome, Duration elapsed) override;

 private:
  Journal& journal_;
  const Interruptions& stop_;
};
