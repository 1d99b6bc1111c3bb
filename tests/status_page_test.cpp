/*
 * Tests the status page as plain HTML text: each page test fills a StatusSnapshot by hand, passes
 * it to renderStatusPage and searches the string that comes back, with no listener or browser
 * involved. sample() supplies a job to vary, kNow fixes the clock so that expected durations are
 * exact, and markup() or header() cuts the page down to the part under test. The remaining tests
 * call escapeHtml, isWebLink, jobView and RecentJobs directly. Tests share nothing but constants,
 * so their order does not matter.
 */
#include "operator/status_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "webhook/triggers.h"

namespace {

using namespace std::chrono_literals;

// 20000 whole days after the clock's epoch. Jobs are dated relative to it, so a start of kNow -
// 4min - 12s has to render as 4m12s on each run, whatever the real time is.
const WallTime kNow = WallTime{} + std::chrono::hours(24 * 20000);

// Times, Branch, Outcome, Failure and Report keep their defaults, so a test sets just the ones it
// is about. The repository is fixed: two samples with the same number stand for the same item.
JobView sample(std::int64_t number, std::string title) {
  JobView j;
  j.Repo = "acme/api";
  j.Number = number;
  j.HTMLURL = "https://git.example.test/acme/api/issues/" + std::to_string(number);
  j.Title = std::move(title);
  j.Reason = "mention";
  j.Summoner = "alice";
  return j;
}

// The tag names a page uses, its attributes named on..., and its link targets.
struct Markup {
  // Lower-cased, because HTML tag names ignore case.
  std::set<std::string> tags;
  // At most one per tag: the search stops at the first match in its attributes.
  std::vector<std::string> handlers;
  // In page order and still escaped: this is the raw text between the quotes, so a quote within a
  // link shows up as &quot;.
  std::vector<std::string> hrefs;
};

// Uses patterns, not a parser: a tag ends at the first >, which is right as long as the page
// escapes > in attribute values. Closing tags and the doctype do not match, since a letter has to
// follow the <.
Markup markup(const std::string& html) {
  Markup m;
  static const std::regex tag(R"(<([A-Za-z][A-Za-z0-9]*)([^>]*)>)");
  // The whitespace before "on" keeps names that merely contain it, such as content=, from
  // matching. A match inside a quoted value counts too, so " onmouseover=" is reported there even
  // when the quotes around it are escaped.
  static const std::regex handler(R"(\s(on[A-Za-z]+)\s*=)", std::regex::icase);
  // Collects double-quoted targets only. An unquoted href, like the one in the third payload of
  // DeliveryTextsAreEscaped, is caught there by the search for the raw payload.
  static const std::regex href(R"(\shref="([^"]*)\")");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.tags.insert(name);
    std::string attrs = (*it)[2];
    std::smatch sm;
    if (std::regex_search(attrs, sm, handler)) m.handlers.push_back(sm[1]);
    if (std::regex_search(attrs, sm, href)) m.hrefs.push_back(sm[1]);
  }
  return m;
}

// An allow-list: DeliveryTextsAreEscaped fails on a tag outside it, so a new element in the page
// has to be added here as well. Since "a" is on it, link targets need their own check.
const std::set<std::string> kPageTags = {
    "html", "head",  "meta",  "title", "style", "body",  "header", "h1", "span", "div", "b",    "main",
    "h2",   "table", "thead", "tr",    "th",    "tbody", "td",     "a",  "code", "p",   "time", "footer"};

// The "&amp;" row pins that text which is already escaped gains another level, so a value must be
// escaped exactly once on its way into the page. Non-ASCII characters pass through unchanged.
TEST(EscapeHtml, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {R"("><img src=x onerror=alert(1)>)", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"a & b 'c'", "a &amp; b &#39;c&#39;"},
      {"&amp;", "&amp;amp;"},
      {"fix: ünïcødé ✓", "fix: ünïcødé ✓"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
}

TEST(IsWebLink, OnlyHttpAndHttps) {
  for (const char* yes : {"https://git.example.test/acme/api/issues/1", "http://gitea.local:3000/a/b/pulls/2",
                          "HTTPS://GIT.EXAMPLE.TEST/x"})
    EXPECT_TRUE(isWebLink(yes)) << yes;
  for (const char* no :
       {"", "javascript:alert(1)", "JavaScript:alert(1)", " https://x.test/", "java\tscript:x",
        "data:text/html,<script>alert(1)</script>", "//evil.test/x", "https://", "https:x",
        "https://x.test/a b", "https://x.test/\n", "ftp://x.test/", "vbscript:msgbox"})
    EXPECT_FALSE(isWebLink(no)) << no;
}

// Each attacker-controlled field of a job, in each list, with each payload:
// the page keeps its own markup and shows the payload as text.
TEST(StatusPage, DeliveryTextsAreEscaped) {
  // They aim at different places: element text, a double-quoted attribute, a table cell closed
  // early and a single-quoted attribute. Each contains a character that escapeHtml changes;
  // without one, the raw payload would rightly be in the page and the first check below would
  // fail.
  const std::vector<std::string> payloads = {
      "<script>document.title='pwned'</script>",
      R"("><img src=x onerror="document.title='pwned'">)",
      "</td></tr></table><a href=javascript:alert(1)>x</a>",
      "' onmouseover='alert(1)",
  };
  struct Field {
    const char* name;
    std::function<void(JobView&, const std::string&)> set;
  };
  const std::vector<Field> fields = {
      {"Repo", [](JobView& j, const std::string& p) { j.Repo = p; }},
      {"Title", [](JobView& j, const std::string& p) { j.Title = p; }},
      {"Branch", [](JobView& j, const std::string& p) { j.Branch = p; }},
      {"Reason", [](JobView& j, const std::string& p) { j.Reason = p; }},
      {"Summoner", [](JobView& j, const std::string& p) { j.Summoner = p; }},
      {"Outcome", [](JobView& j, const std::string& p) { j.Outcome = p; }},
      {"Failure", [](JobView& j, const std::string& p) { j.Failure = p; }},
      {"the agent's last tool use",
       [](JobView& j, const std::string& p) {
         // A sample has no report, so one has to be created before its lastTool can be set.
         j.Report.emplace();
         j.Report->lastTool = p;
       }},
  };
  for (const Field& f : fields) {
    for (const std::string& p : payloads) {
      JobView j = sample(7, "title");
      // Set before the payload, so that the Outcome case replaces this value and is not
      // overwritten by it.
      j.Outcome = "failed";
      f.set(j, p);
      // The lists are waiting, running and finished, in that order; the last two numbers are
      // workers and queue capacity. With the job in all three lists, one page covers each place a
      // field can appear. 8 fields with 4 payloads make 32 pages.
      StatusSnapshot s{kNow, "1.0", {j}, {j}, {j}, {}, 0, 0};
      std::string page = renderStatusPage(s);
      SCOPED_TRACE(std::string(f.name) + " = " + p);
      // Absence of the raw text is not enough, as a page that dropped the field would pass too;
      // the escaped form must therefore be present.
      EXPECT_EQ(page.find(p), std::string::npos);
      EXPECT_NE(page.find(escapeHtml(p)), std::string::npos);
      Markup m = markup(page);
      for (const std::string& t : m.tags) EXPECT_TRUE(kPageTags.count(t)) << "tag " << t;
      // The message is evaluated only when the check fails, so front() is not reached on an empty
      // vector.
      EXPECT_TRUE(m.handlers.empty()) << m.handlers.front();
      for (const std::string& h : m.hrefs) EXPECT_TRUE(isWebLink(h)) << h;
    }
  }
}

TEST(StatusPage, OnlyWebAddressesBecomeLinks) {
  JobView evil = sample(1, "evil");
  evil.HTMLURL = "javascript:document.title='pwned'";
  JobView quoted = sample(2, "quoted");
  quoted.HTMLURL = R"(https://x.test/"onmouseover="alert(1))";
  JobView good = sample(3, "good");
  StatusSnapshot s{kNow, "", {evil, quoted, good}, {}, {}, {}, 0, 0};
  std::string page = renderStatusPage(s);
  Markup m = markup(page);
  // An exact comparison: the javascript: address yields no target, and the page adds no link of
  // its own.
  EXPECT_EQ(m.hrefs, (std::vector<std::string>{"https://x.test/&quot;onmouseover=&quot;alert(1)",
                                               "https://git.example.test/acme/api/issues/3"}));
  EXPECT_TRUE(m.handlers.empty());
  // A job whose address is refused is still listed, with its item name in a span in place of a
  // link.
  EXPECT_NE(page.find("<span class=\"item\">acme/api#1</span>"), std::string::npos);
}

TEST(StatusPage, ListsInOrderWithTimes) {
  JobView w1 = sample(11, "first waiting"), w2 = sample(12, "second waiting");
  w1.Queued = kNow - 90s;
  JobView r = sample(21, "running");
  r.Branch = "vorna/issue-21";
  r.Started = kNow - 4min - 12s;
  JobView newer = sample(31, "newer finished"), older = sample(32, "older finished");
  newer.Outcome = "failed";
  newer.Failure = "clone: exit status 128\nfatal: repository not found";
  newer.Started = kNow - 2h;
  // It ran for 1h0m5s and so ended 2h - 1h0m5s = 59m55s before kNow, which gives two of the texts
  // expected below.
  newer.Finished = newer.Started + 1h + 5s;
  older.Outcome = "done";
  std::string page = renderStatusPage({kNow, "0.1.0", {w1, w2}, {r}, {newer, older}, {}, 0, 0});

  std::vector<std::string> inOrder = {"running", "first waiting", "second waiting", "newer finished",
                                      "older finished"};
  // Each search starts where the previous text was found, so a text that occurs only before that
  // point is reported as missing.
  std::size_t at = 0;
  for (const std::string& t : inOrder) {
    std::size_t found = page.find(t, at);
    ASSERT_NE(found, std::string::npos) << t << " missing or out of order";
    at = found;
  }
  // The > and < around the durations pin the whole element text: ">4m12s<" would not match 14m12s.
  for (const char* text : {">4m12s<", ">1m30s<", ">1h0m5s<", ">59m55s ago<", "<code>vorna/issue-21</code>",
                           "clone: exit status 128", ">@alice<", "b-failed\">failed<", "b-done\">done<",
                           "version 0.1.0", "<b>1</b> running", "<b>2</b> waiting", "queue\">2</span>"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
  EXPECT_EQ(page.find("repository not found"), std::string::npos) << "only the failure's first line is shown";
}

TEST(StatusPage, SelfContainedAndSelfRefreshing) {
  std::string page = renderStatusPage({kNow, "", {}, {}, {}, {}, 0, 0});
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find(R"(<meta http-equiv="refresh" content="5">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"),
            std::string::npos);
  Markup m = markup(page);
  for (const char* absent : {"script", "link", "img", "iframe", "object", "embed", "form"})
    EXPECT_FALSE(m.tags.count(absent)) << absent;
  // Attributes and style rules can load things without any of the tags above, hence these searches
  // in the raw text.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  for (const char* text : {"No job is running.", "No job is waiting.", "No job has finished yet."})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}

TEST(StatusPage, LongFailureLineIsCutOnACharacterBoundary) {
  JobView j = sample(1, "t");
  j.Outcome = "failed";
  // 299 bytes of x and the two bytes of é make 301, so a cut after 300 bytes would leave half a
  // character.
  j.Failure = std::string(299, 'x') + "\u00e9tail";  // the cut falls inside the two-byte é
  std::string page = renderStatusPage({kNow, "", {}, {}, {j}, {}, 0, 0});
  // The ellipsis right after the last x, and the < right after that, show that é was dropped whole
  // and nothing of the tail remains.
  EXPECT_NE(page.find(std::string(299, 'x') + "\u2026<"), std::string::npos);
}

// Goes from a webhook body through decideTrigger to jobView, so it covers the decoding as well as
// the copying of fields into the view.
TEST(JobView, FromADecodedDelivery) {
  std::string body =
      testing_support::readFile(std::string(VORNA_FIXTURES_DIR) + "/gitea/issue_comment-created-pr.json");
  Result<Decision> d = decideTrigger("issue_comment", body);
  // Stops the test here, because the next line dereferences both the result and its trigger.
  ASSERT_TRUE(d.ok() && d->trigger);
  JobView v = jobView(Job{"issue_comment", d->event, *d->trigger});
  EXPECT_EQ(v.Repo, "acme/api");
  EXPECT_EQ(v.Number, 15);
  EXPECT_EQ(v.HTMLURL, "https://git.example.test/acme/api/pulls/15") << "the item, not the comment";
  EXPECT_EQ(v.Title, "Pin libfoo to 2.3.x until the link error is fixed");
  EXPECT_EQ(v.Branch, "vorna/pin-libfoo");
  EXPECT_EQ(v.Reason, "reply_on_vorna_pr");
  EXPECT_EQ(v.Summoner, "alice");
  EXPECT_TRUE(v.Outcome.empty());
}

// Of the numbers 1 to 60 the first ten are pushed out, which leaves 60 down to 11. The size is
// asserted first because front() and back() need a vector that is not empty.
TEST(RecentJobs, KeepsTheLastFiftyNewestFirst) {
  RecentJobs recent;
  for (int i = 1; i <= 60; ++i) recent.add(sample(i, "job " + std::to_string(i)));
  std::vector<JobView> got = recent.newestFirst();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front().Number, 60);
  EXPECT_EQ(got.back().Number, 11);
}

}  // namespace

namespace {

TEST(StatusPage, TheAgentsTurnsCostAndLastToolAndTheDaysBudget) {
  JobView running = sample(1, "running one");
  running.Report.emplace();
  running.Report->turns = 4;
  running.Report->lastTool = "Bash: make test";
  JobView finished = sample(2, "finished one");
  finished.Outcome = "done";
  finished.Report.emplace();
  finished.Report->turns = 7;
  // Costs are shown with four decimals, so 0.12345 becomes $0.1235; the daily limit further down
  // has two.
  finished.Report->costUsd = 0.12345;
  JobView plain = sample(3, "without a report");
  plain.Outcome = "failed";

  StatusSnapshot s{kNow, "1.0", {}, {running}, {finished, plain}, {}, 0, 0};
  s.Budget = BudgetView{1.5, 20};
  const std::string page = renderStatusPage(s);
  EXPECT_NE(page.find("4 turns so far"), std::string::npos);
  EXPECT_NE(page.find("Bash: make test"), std::string::npos);
  EXPECT_NE(page.find("7 turns \u00b7 $0.1235"), std::string::npos);
  EXPECT_NE(page.find("Agent costs today: <b class=\"num\">$1.5000</b> of the daily budget of "
                      "<span class=\"num\">$20.00</span>"),
            std::string::npos);
  EXPECT_EQ(page.find("spent: new summonses wait"), std::string::npos);

  // 20.01 spent against a limit of 20 brings up the notice that was absent at 1.5.
  s.Budget = BudgetView{20.01, 20};
  EXPECT_NE(renderStatusPage(s).find("spent: new summonses wait for 00:00 UTC"), std::string::npos);

  // Without reports and budget the page has no agent column and no budget line.
  const std::string before = renderStatusPage({kNow, "1.0", {}, {sample(1, "a")}, {plain}, {}, 0, 0});
  // One search covers both, since the budget line starts with "Agent costs today".
  EXPECT_EQ(before.find("Agent"), std::string::npos);
}

}  // namespace

namespace {

// The header: from <header> to <main>.
std::string header(const std::string& page) {
  // Without a <header> tag start is npos and substr throws, so the calling test fails and does not
  // go on to search an empty string.
  const std::size_t start = page.find("<header>");
  return page.substr(start, page.find("<main>") - start);
}

}  // namespace

TEST(StatusPage, HeaderShowsHealthWorkersQueueAndFailures) {
  JobView running = sample(1, "running");
  JobView failedA = sample(2, "a"), failedB = sample(3, "b"), done = sample(4, "c"), cut = sample(5, "d");
  // Two failed, one done and one interrupted: the finished count of 4 takes in each outcome, while
  // failed and interrupted have counts of their own.
  failedA.Outcome = failedB.Outcome = "failed";
  done.Outcome = "done";
  cut.Outcome = "interrupted";
  StatusSnapshot s{kNow, "1.0", {sample(6, "w")}, {running}, {failedA, done, failedB, cut}, {}, 4, 128};
  // Each entry is a name, an off flag, an error text and a detail. An error text gives the h-bad
  // chip, the flag gives h-off, and otherwise the chip says ok with the detail in brackets.
  s.Health = {{"workers", false, "", ""},
              {"journal", false, "journal /x/journal.sqlite3: <disk> full", ""},
              {"feedback", true, "", ""},
              {"listener", false, "", "3 connections"}};
  const std::string h = header(renderStatusPage(s));
  for (const char* text :
       {"<span class=\"chip h-ok\">workers ok</span>",
        "<span class=\"chip h-bad\">journal: journal /x/journal.sqlite3: &lt;disk&gt; full</span>",
        "<span class=\"chip h-off\">feedback off</span>",
        "listener ok <span class=\"muted\">(3 connections)</span>", "<b>1</b> of <b>4</b> workers in use",
        "<b>1</b> of <b>128</b> waiting", "<span class=\"count bad\"><b>2</b> failed</span>",
        "<b>1</b> interrupted", "<b>4</b> finished"})
    EXPECT_NE(h.find(text), std::string::npos) << text << "\n" << h;

  // Nothing failed: the count is there, not marked.
  StatusSnapshot calm{kNow, "1.0", {}, {}, {done}, {}, 1, 128};
  const std::string c = header(renderStatusPage(calm));
  EXPECT_NE(c.find("<span class=\"count\"><b>0</b> failed</span>"), std::string::npos) << c;
  EXPECT_EQ(c.find("interrupted"), std::string::npos) << c;
  EXPECT_EQ(c.find("class=\"health\""), std::string::npos) << "no health given, none shown";
}

// The optional carries three states: a name is shown as in use, an empty name means the sandbox is
// off and gets a warning chip, and no value leaves the chip out.
TEST(StatusPage, HeaderSaysWhetherJobsRunSandboxed) {
  const struct {
    std::optional<std::string> sandbox;
    const char* shown;  // nullptr: no sandbox chip
  } cases[] = {
      {"bwrap", "<span class=\"chip h-ok\">sandbox: bwrap</span>"},
      {"", "<span class=\"chip h-warn\">sandbox off</span>"},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    StatusSnapshot s{kNow, "1.0", {}, {}, {}, {}, 1, 128};
    s.Sandbox = c.sandbox;
    const std::string h = header(renderStatusPage(s));
    if (c.shown) {
      EXPECT_NE(h.find(c.shown), std::string::npos) << h;
    } else {
      EXPECT_EQ(h.find("sandbox"), std::string::npos) << h;
    }
  }
}

TEST(StatusPage, AJobWaitingBehindARunningOneOnItsItemIsMarked) {
  JobView running = sample(7, "running");
  running.Repo = "Acme/API";  // the queue tells items apart ignoring ASCII case
  JobView behind = sample(7, "behind"), free = sample(8, "free");
  StatusSnapshot s{kNow, "", {free, behind}, {running}, {}, {}, 2, 128};
  const std::string page = renderStatusPage(s);
  // The mark uses the waiting job's spelling, acme/api, although the running job says Acme/API.
  const std::string marked = "<span class=\"behind\">behind the running job on acme/api#7</span>";
  const std::size_t mark = page.find(marked);
  ASSERT_NE(mark, std::string::npos) << page;
  // Searching on from the end of the first mark finds a second one if the job on item 8 was marked
  // too.
  EXPECT_EQ(page.find("class=\"behind\"", mark + marked.size()), std::string::npos)
      << "only the job on a busy item";
  // The mark itself reads ">behind the running...", so ">behind<" matches the job's title and not
  // the mark.
  EXPECT_GT(mark, page.find(">behind<")) << "in the row of the job that waits";
}
