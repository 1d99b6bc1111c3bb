/*
 * Turns a snapshot of the jobs into one self-contained HTML page, and prepares the job views that
 * such a snapshot holds. jobView makes a view from a live job and journalView from a journal
 * entry, while RecentJobs keeps a bounded list of finished ones behind a mutex. renderStatusPage
 * then gives the snapshot to a Page, which appends the header, the three sections and the footer
 * to one string in reading order. Text taken from jobs goes through escapeHtml on its way into the
 * markup, and an address becomes a link only if isWebLink accepts it.
 */
#include "operator/status_page.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "journal/job_summary.h"

namespace {

// Light and dark, a table on wide screens and one card per job on narrow ones.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--bg:#f6f7f9;--fg:#1d2330;--muted:#5d6676;--card:#fff;--line:#e1e4ea;
--link:#1f5fbf;--done:#1a7f37;--done-bg:#e6f4ea;--failed:#b42318;--failed-bg:#fdecea;--int:#8a5a00;--int-bg:#fff4d6}
@media (prefers-color-scheme:dark){:root{--bg:#111418;--fg:#e6e9ef;--muted:#9aa3b2;--card:#1b1f26;--line:#2c323c;
--link:#7fb0ff;--done:#6fd08c;--done-bg:#183524;--failed:#ff8a80;--failed-bg:#3d1c1a;--int:#f0c36a;--int-bg:#3a2e12}}
.budget{margin-top:.4rem}.budget.spent{color:var(--failed)}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif}
header{display:flex;flex-wrap:wrap;align-items:baseline;gap:.4rem 1.2rem;padding:1rem 1.25rem;border-bottom:1px solid var(--line);background:var(--card)}
h1{font-size:1.25rem;margin:0}
.muted{color:var(--muted)}
.counts{display:flex;gap:.5rem;flex-wrap:wrap;margin-left:auto}
.count{border:1px solid var(--line);border-radius:999px;padding:.1rem .65rem;font-size:.875rem;white-space:nowrap}
.count b{font-variant-numeric:tabular-nums}
.count.bad{color:var(--failed);background:var(--failed-bg);border-color:var(--failed)}
.health{display:flex;gap:.4rem;flex-wrap:wrap;width:100%}
.chip{border-radius:4px;padding:.05rem .5rem;font-size:.85rem;font-weight:600;overflow-wrap:anywhere;max-width:100%}
.h-ok{color:var(--done);background:var(--done-bg)}
.h-bad{color:var(--failed);background:var(--failed-bg)}
.h-off{color:var(--muted);background:var(--bg);border:1px solid var(--line);font-weight:400}
.h-warn{color:var(--int);background:var(--int-bg)}
.behind{display:block;margin-top:.15rem;font-size:.8rem;color:var(--int)}
main{max-width:1200px;margin:0 auto;padding:.5rem 1.25rem 2rem}
h2{font-size:1rem;margin:1.5rem 0 .5rem;text-transform:uppercase;letter-spacing:.04em;color:var(--muted)}
table{width:100%;border-collapse:collapse;background:var(--card);border:1px solid var(--line);border-radius:8px;overflow:hidden}
th,td{text-align:left;vertical-align:top;padding:.5rem .75rem;border-bottom:1px solid var(--line)}
th{font-size:.8rem;font-weight:600;color:var(--muted);background:var(--bg);white-space:nowrap}
tr:last-child td{border-bottom:0}
a{color:var(--link);text-decoration:none}
a:hover{text-decoration:underline}
.item{font-weight:600;white-space:nowrap}
.title{display:block;overflow-wrap:anywhere}
code{font:.85em ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;overflow-wrap:anywhere}
.num{font-variant-numeric:tabular-nums;white-space:nowrap}
.why{overflow-wrap:anywhere;color:var(--muted);font-size:.9em;margin-top:.15rem}
.b-failed+.why{color:var(--failed)}
.branch{min-width:11rem}
.nowrap{white-space:nowrap}
.pos{display:inline-block;min-width:1.4rem;margin-right:.4rem;padding:0 .3rem;border-radius:999px;background:var(--bg);
border:1px solid var(--line);text-align:center;font-size:.8rem;font-weight:600;color:var(--muted)}
.badge{display:inline-block;border-radius:4px;padding:0 .45rem;font-size:.8rem;font-weight:600;white-space:nowrap}
.b-done{color:var(--done);background:var(--done-bg)}
.b-failed{color:var(--failed);background:var(--failed-bg)}
.b-interrupted,.b-stopped,.b-other{color:var(--int);background:var(--int-bg)}
.b-running{color:var(--link);background:var(--bg);border:1px solid var(--line)}
.empty{background:var(--card);border:1px dashed var(--line);border-radius:8px;padding:.75rem;color:var(--muted)}
footer{max-width:1200px;margin:0 auto;padding:0 1.25rem 2rem;font-size:.8rem;color:var(--muted)}
@media (max-width:720px){
header{padding:.75rem 1rem}.counts{margin-left:0;gap:.35rem}main{padding:.25rem .75rem 1.5rem}
table,tbody,tr,td{display:block;width:100%}thead{display:none}
table{border:0;background:none}
tr{background:var(--card);border:1px solid var(--line);border-radius:8px;margin-bottom:.6rem;padding:.35rem 0}
td{border:0;padding:.2rem .8rem;display:flex;gap:.75rem}
td::before{content:attr(data-label);flex:0 0 5.5rem;color:var(--muted);font-size:.8rem;padding-top:.1rem}
td.lead{display:block;padding-top:.4rem}td.lead::before{content:none}
td.blank{display:none}.branch{min-width:0}
}
)css";

constexpr std::size_t kFailureChars = 300;  // bytes of the failure's first line shown

// "$0.0123": the precision of the agent's end line.
std::string dollars(double usd, int decimals = 4) {
  // Ample for ordinary sums; snprintf would cut a longer text to fit rather than write past the
  // buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.*f", decimals, usd);
  return buf;
}

// The agent column only where some job has a report: without VORNA_AGENT_REPORT the page stays as it was.
bool anyReport(const std::vector<JobView>& jobs) {
  for (const JobView& j : jobs)
    if (j.Report) return true;
  return false;
}

// A default WallTime stands for a time that is not known; journalView fills missing times with the
// same value, and the cells show a dash for it.
bool isSet(WallTime t) {
  return t != WallTime{};
}

// Rounded to whole seconds: "4m12s", "1h0m5s", "0s".
std::string wholeSeconds(std::chrono::nanoseconds d) {
  // A start time slightly ahead of the snapshot's clock would give a negative length; it is shown
  // as "0s" instead.
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  // Rounds to the nearest second, not down: 4 minutes and 11.6 seconds give "4m12s".
  return formatDuration(std::chrono::round<std::chrono::seconds>(d));
}

std::string utcText(WallTime t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, whereas gmtime shares one buffer between threads.
  gmtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, so a format too long for the buffer gives an
  // empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Cuts at the first line break, then at `max` bytes on a character boundary.
std::string firstLine(std::string_view text, std::size_t max) {
  std::size_t end = text.find_first_of("\r\n");
  std::string_view line = text.substr(0, end);
  line = trimSpace(line);
  if (line.size() <= max) return std::string(line);
  // line[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx),
  // the cut would split a character, so it moves back: with max 300 and a two-byte character at
  // bytes 299 and 300, the cut ends at 299. The ellipsis comes on top of max.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "\u2026";
}

// Maps an outcome to a class that kStyle defines. Any other text, the empty one included, becomes
// b-other, so the outcome itself never reaches the class attribute unchecked. A new outcome with
// its own colour needs an entry both here and in the style sheet.
std::string outcomeClass(std::string_view outcome) {
  if (outcome == "done" || outcome == "failed" || outcome == "interrupted" || outcome == "stopped")
    return "b-" + std::string(outcome);
  return "b-other";
}

// Builds the page for one snapshot. It keeps a reference, so the snapshot must outlive it, and its
// methods append to out_, so the order of the calls is the order on the page. Use an object for a
// single render, which moves the text out.
class Page {
 public:
  explicit Page(const StatusSnapshot& s) : s_(s) {}

  std::string render() {
    // Only an estimate to save reallocations: 10 jobs reserve 16384 + 10240 = 26624 bytes, and a
    // longer page still grows as needed.
    out_.reserve(16384 + 1024 * (s_.Waiting.size() + s_.Running.size() + s_.Finished.size()));
    std::string title = "vorna-bot \u00b7 " + std::to_string(s_.Running.size()) + " running \u00b7 " +
                        std::to_string(s_.Waiting.size()) + " waiting";
    // The refresh interval of 5 is repeated in words in the footer, so change both together. The
    // no-referrer policy keeps the address of this page from the sites that its links lead to.
    out_ +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta http-equiv=\"refresh\" content=\"5\">"
        "<meta name=\"referrer\" content=\"no-referrer\"><title>";
    out_ += escapeHtml(title);
    out_ += "</title><style>";
    out_ += kStyle;
    out_ += "</style></head><body>\n<header><h1>vorna-bot</h1>";
    if (!s_.Version.empty()) out_ += "<span class=\"muted\">version " + escapeHtml(s_.Version) + "</span>";
    health();
    out_ += "<div class=\"counts\">";
    // A total of 0 means that it is not known, so the plain number is shown instead of "2 of 0";
    // the queue's capacity below is treated the same way.
    if (s_.Workers)
      fraction(s_.Running.size(), s_.Workers, "workers in use");
    else
      count("running", s_.Running.size());
    if (s_.QueueCapacity)
      fraction(s_.Waiting.size(), s_.QueueCapacity, "waiting");
    else
      count("waiting", s_.Waiting.size());
    // These tallies cover just the finished jobs in the snapshot, not everything since the start,
    // and fall again as older jobs leave the list.
    std::size_t failed = 0, interrupted = 0, stopped = 0;
    for (const JobView& j : s_.Finished) {
      failed += j.Outcome == "failed";
      interrupted += j.Outcome == "interrupted";
      stopped += j.Outcome == "stopped";
    }
    // Failures are shown even at 0, and turn red from 1 on; the interrupted and stopped counts
    // appear only when there are some.
    out_ += std::string("<span class=\"count") + (failed ? " bad" : "") + "\"><b>" + std::to_string(failed) +
            "</b> failed</span>";
    if (interrupted) count("interrupted", interrupted);
    if (stopped) count("stopped", stopped);
    // A full list may have pushed older jobs out, so the label then says that it shows the last
    // ones. The 50 is plain text and has to follow RecentJobs::kCapacity by hand.
    count(s_.Finished.size() == RecentJobs::kCapacity ? "finished (the last 50)" : "finished",
          s_.Finished.size());
    out_ += "</div>";
    if (s_.Budget) budget(*s_.Budget);
    out_ += "</header>\n<main>\n";
    running();
    waiting();
    finished();
    out_ += "</main>\n<footer>Updated " + utcText(s_.Now, "%Y-%m-%d %H:%M:%S UTC") +
            "; this page reloads every 5 seconds.</footer>\n</body></html>\n";
    // A member is not moved by a plain return, so without std::move the whole page would be
    // copied.
    return std::move(out_);
  }

 private:
  const StatusSnapshot& s_;
  std::string out_;

  void count(const char* what, std::size_t n) {
    out_ += "<span class=\"count\"><b>" + std::to_string(n) + "</b> " + what + "</span>";
  }

  void budget(const BudgetView& b) {
    // Reaching the budget exactly already counts as spent: 5.00 of 5.00 gives the red line and the
    // note about waiting.
    const bool spent = b.SpentUsd >= b.BudgetUsd;
    out_ += std::string("<div class=\"budget") + (spent ? " spent" : "") +
            "\">Agent costs today: <b class=\"num\">" + dollars(b.SpentUsd) +
            "</b> of the daily budget of <span class=\"num\">" + dollars(b.BudgetUsd, 2) + "</span>" +
            (spent ? " \u00b7 spent: new summonses wait for 00:00 UTC" : "") + "</div>";
  }

  // "2 turns so far · Bash: make test" for a running job; "2 turns · $0.0123" for a finished one.
  std::string agentText(const JobView& j, bool running) {
    // The column exists because some other job in the table has a report; this one still needs its
    // cell to keep the row aligned.
    if (!j.Report) return "<span class=\"muted\">\u2014</span>";
    const AgentReport& r = *j.Report;
    std::string html = "<span class=\"num\">" + std::to_string(r.turns) + (r.turns == 1 ? " turn" : " turns");
    if (running) {
      html += " so far</span>";
      // The tool text comes from the agent's report, hence the escaping; before the first tool is
      // known the line is left out.
      if (!r.lastTool.empty()) html += "<div class=\"why\">" + escapeHtml(r.lastTool) + "</div>";
    } else {
      html += " \u00b7 " + dollars(r.costUsd) + "</span>";
    }
    return html;
  }

  void fraction(std::size_t n, std::size_t of, const char* what) {
    out_ += "<span class=\"count\"><b>" + std::to_string(n) + "</b> of <b>" + std::to_string(of) + "</b> " +
            what + "</span>";
  }

  // One chip per part: "journal ok", "feedback off", "journal: REASON"; and
  // how jobs run: "sandbox: bwrap", or "sandbox off" as a warning.
  void health() {
    // An unset Sandbox means that the mode is not known and gives no chip, whereas a set but empty
    // one means that jobs run without a sandbox and gives the warning.
    if (s_.Health.empty() && !s_.Sandbox) return;
    out_ += "<div class=\"health\">";
    for (const HealthItem& h : s_.Health) {
      const std::string name = escapeHtml(h.Name);
      // Off is tested first, so a part that is switched off shows as off even if it also carries a
      // problem.
      if (h.Off)
        out_ += "<span class=\"chip h-off\">" + name + " off</span>";
      else if (!h.Problem.empty())
        out_ += "<span class=\"chip h-bad\">" + name + ": " + escapeHtml(h.Problem) + "</span>";
      else
        out_ += "<span class=\"chip h-ok\">" + name + " ok" +
                (h.Detail.empty() ? "" : " <span class=\"muted\">(" + escapeHtml(h.Detail) + ")</span>") +
                "</span>";
    }
    if (s_.Sandbox)
      out_ += s_.Sandbox->empty()
                  ? "<span class=\"chip h-warn\">sandbox off</span>"
                  : "<span class=\"chip h-ok\">sandbox: " + escapeHtml(*s_.Sandbox) + "</span>";
    out_ += "</div>";
  }

  // The items of the running jobs, as the queue tells items apart.
  std::set<std::string> runningItems() const {
    std::set<std::string> items;
    for (const JobView& j : s_.Running) items.insert(itemKey(j));
    return items;
  }

  // Only the repository is folded to lower case, so "Org/Repo" and "org/repo" with number 12 both
  // give "org/repo#12". The key serves for comparison; the page shows the name as the job spells
  // it.
  static std::string itemKey(const JobView& j) { return asciiLower(j.Repo) + "#" + std::to_string(j.Number); }

  // The text goes out unescaped, here as in empty, head and count, so pass literals and nothing
  // that comes from a job.
  void heading(const char* text) { out_ += std::string("<h2>") + text + "</h2>\n"; }

  void empty(const char* text) { out_ += std::string("<p class=\"empty\">") + text + "</p>\n"; }

  // The columns every table starts with, then the section's own.
  void head(std::initializer_list<const char*> own) {
    out_ += "<table><thead><tr>";
    for (const char* n : {"Item", "Branch", "Reason", "By"}) out_ += std::string("<th>") + n + "</th>";
    for (const char* n : own) out_ += std::string("<th>") + n + "</th>";
    out_ += "</tr></thead><tbody>\n";
  }

  // Takes finished markup: html is written as it stands, so callers must escape job text before
  // they pass it. The label ends up in data-label, which the narrow layout prints before each
  // value because the table head is hidden there.
  void cell(const char* label, const std::string& html, const char* cls = nullptr) {
    out_ += "<td data-label=\"";
    out_ += label;
    out_ += "\"";
    if (cls) out_ += std::string(" class=\"") + cls + "\"";
    out_ += ">" + html + "</td>";
  }

  // Repository and number, a link when the address is a web one, and the
  // title; a waiting job's place in the queue before them.
  void itemCell(const JobView& j, std::size_t position = 0) {
    // The name is escaped here, once, so ref goes into both forms of the cell below without
    // another pass.
    std::string ref = escapeHtml(j.Repo) + "#" + std::to_string(j.Number);
    std::string html =
        position ? "<span class=\"pos\" title=\"place in the queue\">" + std::to_string(position) + "</span>"
                 : "";
    // Escaping keeps an address inside its attribute but does not change its scheme, so one that
    // is not http or https, such as "javascript:", is shown as plain text.
    html += isWebLink(j.HTMLURL) ? "<a class=\"item\" href=\"" + escapeHtml(j.HTMLURL) +
                                       "\" rel=\"noopener noreferrer\">" + ref + "</a>"
                                 : "<span class=\"item\">" + ref + "</span>";
    if (!j.Title.empty()) html += "<span class=\"title\">" + escapeHtml(j.Title) + "</span>";
    cell("Item", html, "lead");
  }

  void commonCells(const JobView& j) {
    // The cell is written even without a branch, since leaving it out would shift the later
    // columns; the class "blank" hides it on narrow screens, where no columns need to line up.
    if (j.Branch.empty())
      cell("Branch", "<span class=\"muted\">\u2014</span>", "branch blank");
    else
      cell("Branch", "<code>" + escapeHtml(j.Branch) + "</code>", "branch");
    cell("Reason", escapeHtml(j.Reason), "nowrap");
    std::string by = j.Summoner.empty() ? "" : "@" + escapeHtml(j.Summoner);
    // With a shared journal: the instance that runs or ran it.
    if (!j.Instance.empty())
      by += " <span class=\"muted\" title=\"instance\">on " + escapeHtml(j.Instance) + "</span>";
    // Either part may be missing: a job with no summoner but an instance shows just "on" and the
    // instance, and one with neither gets an empty cell.
    cell("By", by);
  }

  // Measures against the snapshot's own time rather than the clock, so all ages on one page refer
  // to the same moment as the footer.
  std::string since(WallTime t) { return isSet(t) ? wholeSeconds(s_.Now - t) : "\u2014"; }

  // A section: its heading, then a table of its jobs or the text for none.
  // ownCells writes the cells of the section's own columns; a numbered one
  // shows each job's place in the queue.
  template <class OwnCells>
  void section(const char* title, const std::vector<JobView>& jobs, const char* none,
               std::initializer_list<const char*> ownColumns, bool numbered, OwnCells ownCells) {
    heading(title);
    // Ends the section here, so an empty list gets neither a table nor a head.
    if (jobs.empty()) return empty(none);
    head(ownColumns);
    std::size_t pos = 0;
    for (const JobView& j : jobs) {
      out_ += "<tr>";
      // Counts from 1 in the order of the list, because itemCell takes 0 to mean no number.
      itemCell(j, numbered ? ++pos : 0);
      commonCells(j);
      // Must write one cell for each entry of ownColumns, in the same order, as the head has
      // already been written.
      ownCells(j);
      out_ += "</tr>\n";
    }
    out_ += "</tbody></table>\n";
  }

  void running() {
    // Decided once for the whole table, since the same flag picks the head and the cells; testing
    // each job by itself would leave rows of different lengths.
    const bool agent = anyReport(s_.Running);
    section("Running", s_.Running, "No job is running.",
            agent ? std::initializer_list<const char*>{"Running for", "Agent"}
                  : std::initializer_list<const char*>{"Running for"},
            false, [&](const JobView& j) {
              cell("Running", "<span class=\"badge b-running num\">" + since(j.Started) + "</span>");
              if (agent) cell("Agent", agentText(j, true));
            });
  }

  void waiting() {
    // Collected once before the rows are written, so that each waiting job needs only a lookup,
    // not a walk through the running ones.
    const std::set<std::string> busy = runningItems();
    section("Waiting", s_.Waiting, "No job is waiting.", {"Waiting for"}, true, [&](const JobView& j) {
      std::string html = "<span class=\"num\">" + since(j.Queued) + "</span>";
      // It cannot start before that job ends, whatever its place.
      if (busy.count(itemKey(j)))
        html += "<span class=\"behind\">behind the running job on " + escapeHtml(j.Repo) + "#" +
                std::to_string(j.Number) + "</span>";
      cell("Waiting", html);
    });
  }

  void finished() {
    const bool agent = anyReport(s_.Finished);
    section("Finished", s_.Finished, "No job has finished yet.",
            agent ? std::initializer_list<const char*>{"Outcome", "Took", "Ended", "Agent"}
                  : std::initializer_list<const char*>{"Outcome", "Took", "Ended"},
            false, [&](const JobView& j) {
              // Fills Outcome, Took and Ended; the agent's cell has to come after them to match
              // the head.
              finishedCells(j);
              if (agent) cell("Agent", agentText(j, false), "nowrap");
            });
  }

  void finishedCells(const JobView& j) {
    std::string outcome =
        "<span class=\"badge " + outcomeClass(j.Outcome) + "\">" + escapeHtml(j.Outcome) + "</span>";
    // Stays directly after the badge: the style rule ".b-failed+.why" colours only the element
    // next to a failed badge, so another line put in between would take the red instead.
    if (!j.Failure.empty())
      outcome += "<div class=\"why\">" + escapeHtml(firstLine(j.Failure, kFailureChars)) + "</div>";
    // The blob names the exact file: `git cat-file -p BLOB` in the repository shows it.
    if (!j.RepoConfigBlob.empty())
      outcome += "<div class=\"why\">repository file <code title=\"" + escapeHtml(j.RepoConfigBlob) + "\">" +
                 escapeHtml(j.RepoConfigBlob.substr(0, 12)) + "</code></div>";
    // Job number 0 means that the job did not continue another one.
    if (j.ResumedFrom != 0)
      outcome += "<div class=\"why\">continued job " + std::to_string(j.ResumedFrom) + "</div>";
    if (!j.StoppedBy.empty()) outcome += "<div class=\"why\">by @" + escapeHtml(j.StoppedBy) + "</div>";
    cell("Outcome", outcome);
    // Needs both times. With one of them unset the difference would be counted from the default
    // time and come out as a meaningless length, so a dash is shown.
    cell("Took",
         "<span class=\"num\">" +
             (isSet(j.Started) && isSet(j.Finished) ? wholeSeconds(j.Finished - j.Started) : "\u2014") +
             "</span>",
         "nowrap");
    std::string ended = "\u2014";
    // The visible text is the age, such as "4m12s ago"; the exact UTC time is in the title for
    // people and in datetime in the form that machines read.
    if (isSet(j.Finished))
      ended = "<time class=\"num\" datetime=\"" + utcText(j.Finished, "%Y-%m-%dT%H:%M:%SZ") + "\" title=\"" +
              utcText(j.Finished, "%Y-%m-%d %H:%M:%S UTC") + "\">" + wholeSeconds(s_.Now - j.Finished) +
              " ago</time>";
    cell("Ended", ended, "nowrap");
  }
};

}  // namespace

// Replaces both kinds of quotes as well, so the result fits into element text and into quoted
// attributes. Apply it exactly once: a second pass would turn "&lt;" into "&amp;lt;" and show the
// entity on the page.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isWebLink(std::string_view url) {
  // More than the scheme alone.
  auto startsWithFolded = [&](std::string_view prefix) {
    return url.size() > prefix.size() && startsWithFoldAscii(url, prefix);
  };
  if (!startsWithFolded("http://") && !startsWithFolded("https://")) return false;
  // Refuses blanks and control characters anywhere in the address. The cast matters where char is
  // signed: without it, the bytes of non-ASCII characters would be negative and be refused too.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

// Copies just what describes the job. The times, outcome, failure and report keep their defaults,
// and the caller has to set those it knows.
JobView jobView(const Job& job) {
  const JobSummary s = summarizeJob(job);
  JobView v;
  v.Repo = s.Repo;
  v.Number = s.Number;
  v.HTMLURL = s.HTMLURL;
  v.Title = s.Title;
  v.Branch = s.Branch;
  v.Reason = s.Reason;
  v.Summoner = s.Summoner;
  return v;
}

std::string renderStatusPage(const StatusSnapshot& snapshot) {
  return Page(snapshot).render();
}

// The newest job goes to the front and the oldest falls off the back, both under one lock, so a
// reader never sees more than capacity_ jobs.
void RecentJobs::add(JobView job) {
  std::lock_guard lock(mu_);
  jobs_.push_front(std::move(job));
  while (jobs_.size() > capacity_) jobs_.pop_back();
}

// Returns a copy made under the lock, which the caller can read at leisure while other threads go
// on adding.
std::vector<JobView> RecentJobs::newestFirst() const {
  std::lock_guard lock(mu_);
  return {jobs_.begin(), jobs_.end()};
}

JobView journalView(const JournalEntry& entry) {
  JobView v;
  v.Repo = entry.Job.Repo;
  v.Number = entry.Job.Number;
  v.HTMLURL = entry.Job.HTMLURL;
  v.Title = entry.Job.Title;
  v.Branch = entry.Job.Branch;
  v.Reason = entry.Job.Reason;
  v.Summoner = entry.Job.Summoner;
  v.Queued = entry.AcceptedAt;
  // A job that has not started or ended yet gets the default time, which the page shows as a dash.
  v.Started = entry.StartedAt.value_or(WallTime{});
  v.Finished = entry.FinishedAt.value_or(WallTime{});
  // A waiting or running job has no outcome yet, so the field stays empty; for the other states
  // the name of the state is the outcome, and the page counts and colours by that text.
  if (entry.State != JobState::Waiting && entry.State != JobState::Running)
    v.Outcome = jobStateName(entry.State);
  v.Failure = entry.Failure;
  v.StoppedBy = entry.StoppedBy;
  v.Report = entry.Report;
  v.Instance = entry.Instance;
  v.RepoConfigBlob = entry.RepoConfigBlob;
  v.ResumedFrom = entry.ResumedFrom;
  return v;
}
