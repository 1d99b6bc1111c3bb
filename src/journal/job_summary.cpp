/*
 * Flattens a job's parsed delivery and its trigger into one summary of plain fields, leaving the
 * job unchanged.
 */
#include "journal/job_summary.h"

JobSummary summarizeJob(const Job& job) {
  JobSummary s;
  const GiteaEvent& ev = job.Event;
  s.Repo = ev.Repository.FullName;
  s.Number = job.Trigger.Number;
  // The item itself rather than the comment that summoned the bot.
  if (ev.PullRequest) {
    s.HTMLURL = ev.PullRequest->HTMLURL;
    s.Title = ev.PullRequest->Title;
  } else if (ev.Issue) {
    s.HTMLURL = ev.Issue->HTMLURL;
    s.Title = ev.Issue->Title;
  }
  // Reached with an empty URL also when the delivery holds neither item; Title then stays empty.
  if (s.HTMLURL.empty()) s.HTMLURL = job.Trigger.HTMLURL;
  s.Branch = job.Trigger.BranchHint;
  s.Reason = job.Trigger.Reason;
  s.Summoner = ev.Sender.Name();
  return s;
}
