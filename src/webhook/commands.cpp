#include "webhook/commands.h"

#include <chrono>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "feedback/feedback.h"
#include "feedback/feedback_observer.h"
#include "feedback/feedback_text.h"
#include "jobs/job_queue.h"
#include "journal/journal.h"
#include "operator/metrics.h"
#include "settings/config.h"

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The word after "@vorna" and blanks on a line that holds nothing else.
std::optional<std::string> commandWord(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  line = trimSpace(line);
  constexpr std::string_view kAt = "@vorna";
  if (line.size() <= kAt.size() || !equalFoldAscii(line.substr(0, kAt.size()), kAt) ||
      !blank(line[kAt.size()]))
    return std::nullopt;
  std::string_view rest = line.substr(kAt.size());
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  const std::string word = asciiLower(std::string(rest));
  if (word == "stop" || word == "cancel" || word == "retry") return word;
  return std::nullopt;
}

std::string shownItem(const Command& c) {
  return escapeControls(c.Repo) + "#" + std::to_string(c.Number);
}

}  // namespace

void answerCommand(const Command& c, const std::string& sender, const CommandServices& services,
                   const std::string& text, std::string_view outcome) {
  logLine("[command] " + std::string(commandName(c.Kind)) + " on " + shownItem(c) + " by @" +
          escapeControls(sender) + ": " + text);
  const bool acted = outcome == "stopped" || outcome == "queued";
  if (services.feedback && c.CommentID != 0)
    services.feedback->reactToComment(c.Repo, c.Number, c.CommentID, acted ? "+1" : "confused");
  if (services.metrics) services.metrics->command(commandName(c.Kind), outcome);
}

std::string retryNote(const JournalEntry& earlier, const Config& cfg) {
  std::string note = "# A retry\nThis job runs again the request of job " + std::to_string(earlier.ID) +
                     ", which ended " + jobStateName(earlier.State);
  switch (earlier.State) {
    case JobState::Failed: {
      FailureReport report;
      report.Failure = earlier.Failure;
      report.WorkspaceRoot = cfg.WorkspaceRoot.empty() ? systemTempDir() : cfg.WorkspaceRoot;
      report.Secrets = {cfg.WebhookSecret, cfg.Gitea.Token};
      note += ". It failed with:\n\n" + failureBlock(report);
      break;
    }
    case JobState::Interrupted:
      note += ": the service stopped while it ran.\n";
      break;
    case JobState::Stopped:
      note += ": " + (earlier.StoppedBy.empty() ? std::string("someone") : earlier.StoppedBy) +
              " stopped it with a command.\n";
      break;
    default:
      note += ".\n";
      break;
  }
  if (!earlier.SavedBranch.empty())
    note += "\nThe work it had not finished was saved on the branch `" + earlier.SavedBranch +
            "`: start from there rather than from scratch.\n";
  return note;
}

std::optional<Command> commandOf(EventKind kind, const GiteaEvent& ev) {
  if (kind != EventKind::Comment || ev.Action != "created" || !ev.Comment || !ev.Issue) return std::nullopt;
  if (isVorna(ev.Sender)) return std::nullopt;
  std::optional<std::string> word = commandWord(ev.Comment->Body);
  if (!word) return std::nullopt;
  return Command{*word == "retry" ? CommandKind::Retry : CommandKind::Stop, *word, ev.Repository.FullName,
                 ev.Issue->Number, ev.Comment->ID};
}

const char* commandName(CommandKind kind) {
  return kind == CommandKind::Retry ? "retry" : "stop";
}

void carryOutStop(const Command& c, const std::string& sender, const CommandServices& services) {
  // A shared journal's waiting jobs here are claimed: they end through the
  // workers, which tell the journal; those nobody claimed yet end in it.
  const bool shared = services.journal->shared();
  JobQueue::ItemStop found = services.queue->stopItem(itemKey(c.Repo, c.Number), shared ? sender : "");
  std::size_t waiting = found.waiting.size();
  if (shared) {
    Result<std::size_t> unclaimed =
        services.journal->stopItemWaiting(c.Repo, c.Number, sender, std::chrono::system_clock::now());
    if (!unclaimed.ok()) logLine("warning: " + unclaimed.error().message);
    if (unclaimed.ok()) waiting += unclaimed.value();
  } else {
    std::vector<std::int64_t> ids;
    for (const Job& job : found.waiting)
      if (job.JournalID != 0) ids.push_back(job.JournalID);
    if (Status s = services.journal->stopWaiting(ids, sender, std::chrono::system_clock::now()); !s.ok())
      logLine("warning: " + s.error().message);
    if (services.feedback)
      for (const Job& job : found.waiting) reportStoppedWaiting(*services.feedback, job, sender);
  }
  const bool running = found.running && found.running->request(sender);

  std::string what;
  if (running) {
    const JobStop& stop = *found.running;
    const auto ran =
        std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - stop.started());
    what = (stop.jobId() != 0 ? "job " + std::to_string(stop.jobId()) : std::string("the running job")) +
           " (running " + formatDuration(ran) + ")";
  }
  if (waiting != 0) {
    const std::size_t n = waiting;
    if (!what.empty()) what += " and ";
    what += std::to_string(n) + (n == 1 ? " waiting job" : " waiting jobs");
  }
  if (what.empty()) {
    answerCommand(c, sender, services, "nothing to stop", "nothing");
    return;
  }
  answerCommand(c, sender, services, "stopping " + what, "stopped");
}
