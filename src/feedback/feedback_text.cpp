#include "feedback/feedback_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "base/utf8.h"

namespace {

const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
const char kZeroWidthSpace[] = "\xe2\x80\x8b";

// Valid UTF-8 that a comment can hold: bad sequences and control characters
// other than tab and line feed become U+FFFD; CR LF and lone CR become LF.
std::string cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool afterCR = false;
  forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    const bool lfOfCRLF = afterCR && c == '\n';
    afterCR = c == '\r';
    if (lfOfCRLF) return;
    if (c == '\r') {
      out += '\n';
    } else if (c < 0 || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      out += kReplacement;
    } else {
      out += bytes;
    }
  });
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// An absolute directory without trailing "/"; empty when it is not one worth
// replacing ("/" itself, or relative).
std::string absoluteDir(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() < 2 || path[0] != '/') return "";
  return path;
}

// The longest prefix of at most max bytes that ends on a character boundary.
std::string_view cutAt(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) end--;
  return s.substr(0, end);
}

std::string fenceFor(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

// Whole seconds from a second up; milliseconds below.
std::string elapsedText(Duration d) {
  using namespace std::chrono;
  if (d >= seconds(1)) return formatDuration(duration_cast<Duration>(round<seconds>(d)));
  return formatDuration(duration_cast<Duration>(round<milliseconds>(d)));
}

bool isVornaAt(std::string_view s, size_t pos) {
  return pos <= s.size() && startsWithFoldAscii(s.substr(pos), "vorna");
}

const char kRetry[] = "Summoning vorna again retries the job.\n";

}  // namespace

std::string escapeMentions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    if (text[i] == '@' && isVornaAt(text, i + 1)) out += kZeroWidthSpace;
  }
  return out;
}

namespace {

// A text from the job (a failure, the agent's final message) as a comment
// shows it: cleaned, the secrets and the workspace paths replaced, no mention
// of vorna, cut at kFailureTextLimit bytes, in a fence longer than any run of
// backticks in it.
struct ShownText {
  std::string block;  // fence, text, fence, each ending in a line feed
  bool cut = false;
};

ShownText shownText(std::string_view raw, const FailureReport& r) {
  std::string text = cleanText(raw);
  std::vector<std::string> secrets;
  for (const auto& s : r.Secrets)
    if (!s.empty()) secrets.push_back(s);
  // A longer secret that holds a shorter one goes first, so none of it is left.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) replaceAll(text, s, "<redacted>");
  replaceAll(text, absoluteDir(r.WorkspacePath), "<workspace>");
  replaceAll(text, absoluteDir(r.WorkspaceRoot), "<workspace root>");
  text = escapeMentions(text);
  std::string_view shown = cutAt(text, kFailureTextLimit);
  ShownText out;
  out.cut = shown.size() < text.size();
  const std::string fence = fenceFor(shown);
  out.block = fence + "\n";
  out.block += shown;
  if (shown.empty() || shown.back() != '\n') out.block += '\n';
  out.block += fence + "\n";
  return out;
}

// What follows a failure text's block: the note that it was cut, the branch
// that unfinished work was saved to, where the details are and how to retry.
std::string failureTail(const FailureReport& r, bool cut) {
  std::string out;
  if (cut) out += "That is the first 2,000 bytes of the failure text.\n\n";
  if (r.SavedBranch.empty()) {
    out += "The operator of this vorna-bot can find the details in its service log. ";
    out += kRetry;
    return out;
  }
  // The branch's name is the service's own: nothing in it needs escaping.
  const std::string branch = "`" + r.SavedBranch + "`";
  out += "The work it had not finished is saved on the branch ";
  out += r.SavedBranchURL.empty() ? branch : "[" + branch + "](" + r.SavedBranchURL + ")";
  out += ". To continue from there, summon vorna again in a new comment that names this branch.\n\n";
  out += "The operator of this vorna-bot can find the details in its service log.\n";
  return out;
}

}  // namespace

std::string failureCommentText(const FailureReport& r) {
  const ShownText shown = shownText(r.Failure, r);
  std::string out =
      "vorna could not finish the job (it ran for " + elapsedText(r.Elapsed) + "). It failed with:\n\n";
  out += shown.block + "\n";
  out += failureTail(r, shown.cut);
  return out;
}

std::string failureBlock(const FailureReport& r) {
  const ShownText shown = shownText(r.Failure, r);
  return shown.cut ? shown.block + "That is the first 2,000 bytes of the failure text.\n" : shown.block;
}

std::string busyCommentText(std::size_t waiting) {
  std::string jobs = waiting == 1 ? "1 job is" : std::to_string(waiting) + " jobs are";
  return "vorna is busy: " + jobs +
         " waiting, so this summons was not taken. Please summon vorna again later.\n";
}

std::string budgetCommentText(const std::string& budgetText) {
  return "vorna did not take this summons: the daily agent budget of " + budgetText +
         " is spent. It resets at 00:00 UTC; please summon vorna again after that.\n";
}

std::string interruptedCommentText() {
  return std::string(
             "vorna was interrupted: the service stopped while the job was running, so the job did not "
             "finish. ") +
         kRetry;
}

TrackingIntro trackingIntro(const Job& job) {
  return TrackingIntro{job.Event.Sender.Name(), job.Trigger.Reason,
                       job.Trigger.IsPR ? job.Trigger.BranchHint : ""};
}

TrackingState trackingState(TrackingPhase phase, std::size_t ahead) {
  TrackingState s;
  s.Phase = phase;
  s.Ahead = ahead;
  return s;
}

const char* trackingPhaseName(TrackingPhase phase) {
  switch (phase) {
    case TrackingPhase::Queued:
      return "queued";
    case TrackingPhase::QueuedAgain:
      return "queued-again";
    case TrackingPhase::Working:
      return "working";
    case TrackingPhase::Finished:
      return "finished";
    case TrackingPhase::Failed:
      return "failed";
    case TrackingPhase::Interrupted:
      return "interrupted";
    case TrackingPhase::Stopped:
      return "stopped";
  }
  return "";
}

namespace {

// A text from the delivery as plain Markdown text: cleaned, on one line, every
// ASCII punctuation character escaped, and no "@" that could mention anyone.
std::string plainMarkdown(std::string_view raw) {
  std::string out;
  for (char c : cleanText(raw)) {
    if (c == '\n' || c == '\t') {
      out += ' ';
    } else if (c == '@') {
      out += std::string("@") + kZeroWidthSpace;
    } else if ((c >= '!' && c <= '/') || (c >= ':' && c <= '?') || (c >= '[' && c <= '`') ||
               (c >= '{' && c <= '~')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// A text from the delivery as an inline code span: on one line, between runs
// of backticks longer than any inside it.
std::string codeSpan(std::string_view raw) {
  std::string text = cleanText(raw);
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string ticks(longest + 1, '`');
  const bool pad = text.empty() || text.front() == '`' || text.back() == '`';
  return ticks + (pad ? " " : "") + text + (pad ? " " : "") + ticks;
}

std::string summonedBy(const TrackingIntro& in) {
  std::string how;
  if (in.Reason == "mention") {
    how = " with a mention";
  } else if (in.Reason == "assigned") {
    how = " by assigning vorna";
  } else if (in.Reason == "review_requested") {
    how = " by asking vorna for a review";
  } else if (in.Reason == "reply_on_vorna_pr") {
    how = " with a comment on vorna's pull request";
  } else if (in.Reason == "retry") {
    how = ", run again by a retry command";
  } else if (!in.Reason.empty()) {
    how = " (" + plainMarkdown(in.Reason) + ")";
  }
  std::string line =
      "Summoned by " + (in.Summoner.empty() ? std::string("someone") : plainMarkdown(in.Summoner)) + how;
  if (!in.Branch.empty()) line += " \u00b7 branch " + codeSpan(in.Branch);
  return line + "\n";
}

std::string clockUTC(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[8];
  const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return std::string(buf, n);
}

// " · 23 turns · $0.83", or nothing without the agent's report.
std::string runFigures(const std::optional<AgentReport>& report) {
  if (!report) return "";
  char cost[32];
  std::snprintf(cost, sizeof cost, "$%.2f", report->costUsd);
  return " \u00b7 " + std::to_string(report->turns) + (report->turns == 1 ? " turn" : " turns") + " \u00b7 " +
         cost;
}

std::string ahead(std::size_t n) {
  return n == 0 ? "" : " (" + std::to_string(n) + " ahead)";
}

std::string firstLine(const TrackingState& s) {
  const std::string elapsed = s.Elapsed ? elapsedText(*s.Elapsed) : "";
  switch (s.Phase) {
    case TrackingPhase::Queued:
      return "\u23f3 Queued" + ahead(s.Ahead);
    case TrackingPhase::QueuedAgain:
      return "\u23f3 Queued again after a restart" + ahead(s.Ahead);
    case TrackingPhase::Working:
      return "\U0001f527 Working since " + clockUTC(s.Since) + " UTC (time limit " +
             shortDuration(s.TimeLimit) + ")" +
             (s.ContinuingJob != 0 ? " (continuing job " + std::to_string(s.ContinuingJob) + ")" : "");
    case TrackingPhase::Finished:
      if (!s.Skipped.empty()) return "\u23ed\ufe0f Skipped: " + plainMarkdown(s.Skipped);
      return "\u2705 Finished in " + elapsed + runFigures(s.Report);
    case TrackingPhase::Failed:
      return "\u274c Failed after " + elapsed + runFigures(s.Report);
    case TrackingPhase::Interrupted:
      return std::string("\u26a0\ufe0f Interrupted") + (s.Elapsed ? " after " + elapsed : "") +
             ": the service stopped. Summon vorna again to retry.";
    case TrackingPhase::Stopped:
      return "\u23f9\ufe0f Stopped by " +
             (s.StoppedBy.empty() ? std::string("someone") : plainMarkdown(s.StoppedBy)) +
             (s.Elapsed ? " after " + elapsed + runFigures(s.Report) : std::string(" before it started"));
  }
  return "";
}

}  // namespace

std::string trackingCommentText(const TrackingIntro& intro, const TrackingState& s) {
  std::string out = firstLine(s) + "\n\n" + summonedBy(intro);
  // The repository's own text can be in them: shown as plain text, mentioning nobody.
  for (const std::string& notice : s.Notices)
    out += "\n\u26a0\ufe0f " + plainMarkdown("warning: " + notice) + "\n";
  if (!s.Blocked.empty()) {
    std::string blocked;
    // The proxy takes only letters, digits and "-._:" in a name; of those only "_" means something here.
    for (const auto& [destination, times] : s.Blocked) {
      std::string shown;
      for (char c : destination) shown += c == '_' ? std::string("\\_") : std::string(1, c);
      blocked += (blocked.empty() ? "" : ", ") + shown + " (" + std::to_string(times) + "\u00d7)";
    }
    out += "\n\U0001f6ab blocked: " + blocked + "\n";
  }
  if (s.Phase == TrackingPhase::Failed) {
    const ShownText shown = shownText(s.Failure.Failure, s.Failure);
    out += "\n" + shown.block + "\n" + failureTail(s.Failure, shown.cut);
  } else if (s.Phase == TrackingPhase::Finished && s.Report && !s.Report->finalMessage.empty()) {
    const ShownText shown = shownText(s.Report->finalMessage, s.Failure);
    out += "\nThe agent's final message:\n\n" + shown.block;
    if (shown.cut) out += "\nThat is the first 2,000 bytes of the agent's final message.\n";
  } else if (s.Phase == TrackingPhase::Stopped && !s.Failure.SavedBranch.empty()) {
    const std::string branch = "`" + s.Failure.SavedBranch + "`";
    out += "\nThe work it had not finished is saved on the branch ";
    out += s.Failure.SavedBranchURL.empty() ? branch : "[" + branch + "](" + s.Failure.SavedBranchURL + ")";
    out += ".\n";
  }
  return out;
}
