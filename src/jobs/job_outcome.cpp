/*
 * Builds outcomes from an end, a failure text and a duration, leaving other fields at their
 * defaults, and turns ends into fixed lower-case names.
 */
#include "jobs/job_outcome.h"

std::string_view endName(JobEnd end) {
  switch (end) {
    case JobEnd::Done:
      return "done";
    case JobEnd::Failed:
      return "failed";
    case JobEnd::Interrupted:
      return "interrupted";
    case JobEnd::Stopped:
      return "stopped";
  }
  return "failed";
}

JobOutcome makeOutcome(JobEnd end, std::string failure, Duration elapsed) {
  JobOutcome o;
  o.end = end;
  o.failure = std::move(failure);
  o.elapsed = elapsed;
  return o;
}
