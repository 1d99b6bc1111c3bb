#include "feedback/feedback_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "webhook/triggers.h"

using namespace std::chrono;

namespace {

// The fenced block of a failure comment: its fence and what is inside.
struct Block {
  std::string fence;
  std::string content;
};

Block blockOf(const std::string& comment) {
  size_t open = comment.find("\n\n") + 2;
  size_t eol = comment.find('\n', open);
  std::string fence = comment.substr(open, eol - open);
  size_t close = comment.find("\n" + fence + "\n", eol);
  return {fence, comment.substr(eol + 1, close - eol)};
}

bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

TEST(FailureComment, WholeText) {
  FailureReport r;
  r.Elapsed = seconds(90) + milliseconds(400);
  r.Failure = "claude: exit status 1";
  EXPECT_EQ(failureCommentText(r),
            "vorna could not finish the job (it ran for 1m30s). It failed with:\n"
            "\n"
            "```\n"
            "claude: exit status 1\n"
            "```\n"
            "\n"
            "The operator of this vorna-bot can find the details in its service log. "
            "Summoning vorna again retries the job.\n");
}

// Saved work takes the retry's place: where it is, and how to go on from it.
TEST(FailureComment, SavedBranch) {
  FailureReport r;
  r.Elapsed = seconds(20 * 60);
  r.Failure = "claude: signal: killed";
  r.SavedBranch = "vorna/wip/12-0123abcd";
  const std::string head =
      "vorna could not finish the job (it ran for 20m0s). It failed with:\n"
      "\n"
      "```\n"
      "claude: signal: killed\n"
      "```\n"
      "\n";
  const std::string tail =
      ". To continue from there, summon vorna again in a new comment that names this branch.\n"
      "\n"
      "The operator of this vorna-bot can find the details in its service log.\n";
  EXPECT_EQ(failureCommentText(r),
            head + "The work it had not finished is saved on the branch `vorna/wip/12-0123abcd`" + tail);
  r.SavedBranchURL = "https://git.example.test/acme/api/src/branch/vorna/wip/12-0123abcd";
  const std::string text = failureCommentText(r);
  EXPECT_EQ(text, head +
                      "The work it had not finished is saved on the branch [`vorna/wip/12-0123abcd`]"
                      "(https://git.example.test/acme/api/src/branch/vorna/wip/12-0123abcd)" +
                      tail);
  EXPECT_EQ(text.find("@vorna"), std::string::npos);
}

TEST(FailureComment, Table) {
  const std::string ws = "/var/lib/vorna-bot/workspace/vorna-123";
  const std::string root = "/var/lib/vorna-bot/workspace";
  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  const std::string secret = "s3cr3t-webhook";
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::string fffd = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string failure;
    std::string wantContent;  // inside the block, final line feed included
    std::string wantFence;
    bool wantCut;
  };
  const Case cases[] = {
      {"git's text with the workspace",
       "clone: git clone ssh://git@h/acme/w.git " + ws + "/repo: exit status 128\nfatal: could not read",
       "clone: git clone ssh://git@h/acme/w.git <workspace>/repo: exit status 128\nfatal: could not read\n",
       "```", false},
      {"the workspace root alone", "mkdtemp: mkdir " + root + "/vorna-9: read-only file system",
       "mkdtemp: mkdir <workspace root>/vorna-9: read-only file system\n", "```", false},
      {"token and secret", "push https://vorna:" + token + "@h/x.git failed; secret=" + secret,
       "push https://vorna:<redacted>@h/x.git failed; secret=<redacted>\n", "```", false},
      {"mentions in any case", "@vorna, @Vorna and @VORNA; mail@vorna.dev",
       "@\u200bvorna, @\u200bVorna and @\u200bVORNA; mail@\u200bvorna.dev\n", "```", false},
      {"not a mention", "@vornx and vorna@", "@vornx and vorna@\n", "```", false},
      {"backtick runs", "a ``` b ````` c", "a ``` b ````` c\n", "``````", false},
      {"short runs keep three", "`x` ``y``", "`x` ``y``\n", "```", false},
      {"already ends in a line feed", "line\n", "line\n", "```", false},
      {"CR LF and controls", "a\r\nb\rc\x01?\te", "a\nb\nc" + fffd + "?\te\n", "```", false},
      {"NUL", std::string("a\0b", 3), "a" + fffd + "b\n", "```", false},
      {"bad UTF-8", "x\xff\xfey", "x" + fffd + fffd + "y\n", "```", false},
      {"exactly the limit", std::string(kFailureTextLimit, 'a'), std::string(kFailureTextLimit, 'a') + "\n",
       "```", false},
      {"one byte over", std::string(kFailureTextLimit + 1, 'a'), std::string(kFailureTextLimit, 'a') + "\n",
       "```", true},
      // 1,999 bytes, then a three-byte character across the limit: cut before it.
      {"cut on a character boundary", std::string(kFailureTextLimit - 1, 'a') + euro + "zzz",
       std::string(kFailureTextLimit - 1, 'a') + "\n", "```", true},
      // The escape itself is counted: the cut lands between "@" and its zero-width space.
      {"cut through an escape", std::string(kFailureTextLimit - 1, 'a') + "@vorna",
       std::string(kFailureTextLimit - 1, 'a') + "@\n", "```", true},
      {"backticks past the cut do not lengthen the fence", std::string(kFailureTextLimit, 'a') + "``````",
       std::string(kFailureTextLimit, 'a') + "\n", "```", true},
      {"empty", "", "\n", "```", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailureReport r;
    r.Elapsed = milliseconds(250);
    r.Failure = c.failure;
    r.WorkspacePath = ws + "/";
    r.WorkspaceRoot = root;
    r.Secrets = {"", secret, token};
    const std::string text = failureCommentText(r);
    Block b = blockOf(text);
    EXPECT_EQ(b.fence, c.wantFence);
    EXPECT_EQ(b.content, c.wantContent);
    EXPECT_EQ(text.find("That is the first 2,000 bytes of the failure text.") != std::string::npos,
              c.wantCut);
    EXPECT_NE(text.find("(it ran for 250ms)"), std::string::npos);
    EXPECT_FALSE(mentionsVorna(text)) << text;
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(root), std::string::npos);
    EXPECT_TRUE(validUTF8(text));
  }
}

// The bound as the comment's text and the README state it, 2,000 bytes, and
// not as the constant the table above reads.
TEST(FailureComment, ShowsAtMostTwoThousandBytesOfTheFailure) {
  for (const std::size_t length : {1999u, 2000u, 2001u, 4000u}) {
    SCOPED_TRACE(length);
    FailureReport r;
    r.Failure = std::string(length, 'x');
    const std::string text = failureCommentText(r);
    const std::size_t shown = std::min<std::size_t>(length, 2000);
    EXPECT_EQ(blockOf(text).content, std::string(shown, 'x') + "\n");
    EXPECT_EQ(text.find("That is the first 2,000 bytes") != std::string::npos, length > 2000);
  }
}

TEST(FailureComment, RelativeOrRootPathsAreNotReplaced) {
  // Replacing "/" or a relative name would garble the whole text.
  FailureReport r;
  r.Failure = "mkdir ws/vorna-1: no such file or directory";
  r.WorkspacePath = "ws/vorna-1";
  r.WorkspaceRoot = "/";
  EXPECT_EQ(blockOf(failureCommentText(r)).content, "mkdir ws/vorna-1: no such file or directory\n");
}

TEST(FailureComment, ElapsedTime) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {milliseconds(1499), "(it ran for 1s)"},
      {seconds(3725) + milliseconds(600), "(it ran for 1h2m6s)"},
      {microseconds(2600), "(it ran for 3ms)"},
      {Duration(0), "(it ran for 0s)"},
  };
  for (const auto& c : cases) {
    FailureReport r;
    r.Elapsed = c.d;
    EXPECT_NE(failureCommentText(r).find(c.want), std::string::npos) << c.want;
  }
}

TEST(BusyComment, Text) {
  EXPECT_EQ(busyCommentText(128),
            "vorna is busy: 128 jobs are waiting, so this summons was not taken. Please summon vorna again "
            "later.\n");
  EXPECT_EQ(
      busyCommentText(1),
      "vorna is busy: 1 job is waiting, so this summons was not taken. Please summon vorna again later.\n");
}

TEST(InterruptedComment, Text) {
  EXPECT_EQ(
      interruptedCommentText(),
      "vorna was interrupted: the service stopped while the job was running, so the job did not finish. "
      "Summoning vorna again retries the job.\n");
  EXPECT_FALSE(mentionsVorna(interruptedCommentText()));
  EXPECT_FALSE(mentionsVorna(busyCommentText(3)));
}

TEST(TrackingComment, FirstLines) {
  using std::chrono::system_clock;
  const TrackingIntro intro{"alice", "mention", ""};
  // 2026-12-25 14:05:30 UTC
  const system_clock::time_point at = system_clock::from_time_t(1798207530);
  struct Case {
    TrackingState state;
    std::string first;
  };
  auto with = [](TrackingPhase p, auto fill) {
    TrackingState s = trackingState(p);
    fill(s);
    return s;
  };
  AgentReport report;
  report.turns = 23;
  report.costUsd = 0.8349;
  const Case cases[] = {
      {trackingState(TrackingPhase::Queued), "\u23f3 Queued"},
      {trackingState(TrackingPhase::Queued, 2), "\u23f3 Queued (2 ahead)"},
      {trackingState(TrackingPhase::QueuedAgain), "\u23f3 Queued again after a restart"},
      {trackingState(TrackingPhase::QueuedAgain, 1), "\u23f3 Queued again after a restart (1 ahead)"},
      {with(TrackingPhase::Working,
            [&](TrackingState& s) {
              s.Since = at;
              s.TimeLimit = minutes(20);
            }),
       "\U0001f527 Working since 14:05 UTC (time limit 20m)"},
      {with(TrackingPhase::Working,
            [&](TrackingState& s) {
              s.Since = at;
              s.TimeLimit = minutes(20);
              s.ContinuingJob = 41;
            }),
       "\U0001f527 Working since 14:05 UTC (time limit 20m) (continuing job 41)"},
      {with(TrackingPhase::Finished, [](TrackingState& s) { s.Elapsed = seconds(252) + milliseconds(400); }),
       "\u2705 Finished in 4m12s"},
      {with(TrackingPhase::Finished,
            [&](TrackingState& s) {
              s.Elapsed = seconds(252);
              s.Report = report;
            }),
       "\u2705 Finished in 4m12s \u00b7 23 turns \u00b7 $0.83"},
      {with(TrackingPhase::Failed, [](TrackingState& s) { s.Elapsed = seconds(185); }),
       "\u274c Failed after 3m5s"},
      {with(TrackingPhase::Interrupted, [](TrackingState& s) { s.Elapsed = seconds(62); }),
       "\u26a0\ufe0f Interrupted after 1m2s: the service stopped. Summon vorna again to retry."},
      {trackingState(TrackingPhase::Interrupted),
       "\u26a0\ufe0f Interrupted: the service stopped. Summon vorna again to retry."},
      {with(TrackingPhase::Stopped,
            [&](TrackingState& s) {
              s.Elapsed = seconds(192);
              s.StoppedBy = "alice";
            }),
       "\u23f9\ufe0f Stopped by alice after 3m12s"},
      {with(TrackingPhase::Stopped,
            [&](TrackingState& s) {
              s.Elapsed = seconds(192);
              s.StoppedBy = "al_ice";
              s.Report = report;
            }),
       "\u23f9\ufe0f Stopped by al\\_ice after 3m12s \u00b7 23 turns \u00b7 $0.83"},
      {with(TrackingPhase::Stopped, [](TrackingState& s) { s.StoppedBy = "alice"; }),
       "\u23f9\ufe0f Stopped by alice before it started"},
  };
  for (const auto& c : cases) {
    const std::string text = trackingCommentText(intro, c.state);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first);
    EXPECT_EQ(text.substr(text.find('\n')),
              "\n\nSummoned by alice with a mention\n" + text.substr(text.find("Summoned") + 33))
        << text;
  }
}

TEST(TrackingComment, WhoSummonedIsNamedWithoutAMention) {
  struct Case {
    TrackingIntro intro;
    std::string line;
  };
  const Case cases[] = {
      {{"alice", "mention", ""}, "Summoned by alice with a mention"},
      {{"bob_x", "assigned", ""}, "Summoned by bob\\_x by assigning vorna"},
      {{"carol", "review_requested", "fix/it"},
       "Summoned by carol by asking vorna for a review \u00b7 branch `fix/it`"},
      {{"dave", "reply_on_vorna_pr", "a`b"},
       "Summoned by dave with a comment on vorna's pull request \u00b7 branch ``a`b``"},
      {{"@vorna*", "mention", "`x`"}, "Summoned by @\u200bvorna\\* with a mention \u00b7 branch `` `x` ``"},
      {{"eve\nline", "mention", ""}, "Summoned by eve line with a mention"},
  };
  for (const auto& c : cases) {
    const std::string text = trackingCommentText(c.intro, trackingState(TrackingPhase::Queued));
    EXPECT_EQ(text, "\u23f3 Queued\n\n" + c.line + "\n");
    EXPECT_FALSE(mentionsVorna(text)) << text;
  }
}

TEST(TrackingComment, FailedShowsTheFailureAsTheFailureCommentDoes) {
  const TrackingIntro intro{"alice", "mention", "feature"};
  FailureReport r;
  r.Elapsed = seconds(185);
  r.Failure = "clone /ws/vorna-1/repo: @vorna ``` t0ken " + std::string(3000, 'x');
  r.WorkspacePath = "/ws/vorna-1";
  r.Secrets = {"t0ken"};
  TrackingState s = trackingState(TrackingPhase::Failed);
  s.Elapsed = r.Elapsed;
  s.Failure = r;
  const std::string text = trackingCommentText(intro, s);
  // The failure comment's block, cut note and closing lines, word for word.
  const std::string failure = failureCommentText(r);
  const std::string fromBlock = failure.substr(failure.find("\n\n") + 2);
  EXPECT_EQ(text, "\u274c Failed after 3m5s\n\nSummoned by alice with a mention \u00b7 branch `feature`\n\n" +
                      fromBlock);
  EXPECT_NE(text.find("That is the first 2,000 bytes of the failure text."), std::string::npos);
  EXPECT_NE(text.find("<workspace>/repo: @\u200bvorna ``` <redacted> "), std::string::npos) << text;
  EXPECT_FALSE(mentionsVorna(text));

  // With the unfinished work saved, the same words as the failure comment's.
  s.Failure.SavedBranch = r.SavedBranch = "vorna/wip/12-abc";
  s.Failure.SavedBranchURL = r.SavedBranchURL =
      "https://git.example.test/acme/api/src/branch/vorna/wip/12-abc";
  const std::string saved = failureCommentText(r);
  EXPECT_EQ(trackingCommentText(intro, s),
            "\u274c Failed after 3m5s\n\nSummoned by alice with a mention \u00b7 branch `feature`\n\n" +
                saved.substr(saved.find("\n\n") + 2));
  EXPECT_NE(saved.find("The work it had not finished is saved on the branch [`vorna/wip/12-abc`](" +
                       r.SavedBranchURL + ")"),
            std::string::npos);
}

TEST(TrackingComment, FinishedQuotesTheAgentsFinalMessage) {
  const TrackingIntro intro{"alice", "mention", ""};
  AgentReport report;
  report.turns = 1;
  report.costUsd = 0.004;
  report.finalMessage = "Opened a pull request; thanks @vorna.\r\nSecret: hush";
  TrackingState s = trackingState(TrackingPhase::Finished);
  s.Elapsed = seconds(9);
  s.Report = report;
  s.Failure.Secrets = {"hush"};
  EXPECT_EQ(trackingCommentText(intro, s),
            "\u2705 Finished in 9s \u00b7 1 turn \u00b7 $0.00\n\nSummoned by alice with a mention\n\n"
            "The agent's final message:\n\n```\nOpened a pull request; thanks @\u200bvorna.\nSecret: "
            "<redacted>\n```\n");
  report.finalMessage = std::string(2500, 'y');
  s.Report = report;
  const std::string cut = trackingCommentText(intro, s);
  EXPECT_NE(cut.find("```\n" + std::string(2000, 'y') +
                     "\n```\n\nThat is the first 2,000 bytes of the agent's final message.\n"),
            std::string::npos);
  // Without a report, or with an empty message, nothing is quoted.
  s.Report.reset();
  EXPECT_EQ(trackingCommentText(intro, s), "\u2705 Finished in 9s\n\nSummoned by alice with a mention\n");
}

// The repository file's warnings reach its owner in the comment, as plain
// text that mentions nobody; a skipped job says why instead of "Finished".
TEST(TrackingComment, ShowsTheRepositoryFilesWarningsAndASkip) {
  const TrackingIntro intro{"alice", "mention", ""};
  TrackingState s = trackingState(TrackingPhase::Finished);
  s.Elapsed = seconds(3);
  s.Notices = {".gitea/vorna.yaml: line 3: unknown key \"@vorna\"; using the service's settings"};
  EXPECT_EQ(trackingCommentText(intro, s),
            "\u2705 Finished in 3s\n\nSummoned by alice with a mention\n\n\u26a0\ufe0f warning\\: \\.gitea\\/"
            "vorna\\.yaml\\: line 3\\: unknown key \\\"@\u200bvorna\\\"\\; using the service\\'s settings\n");
  EXPECT_FALSE(mentionsVorna(trackingCommentText(intro, s)));
  TrackingState skipped = trackingState(TrackingPhase::Finished);
  skipped.Elapsed = seconds(1);
  skipped.Skipped = "disabled by .gitea/vorna.yaml";
  const std::string text = trackingCommentText(intro, skipped);
  EXPECT_EQ(text.substr(0, text.find('\n')), "\u23ed\ufe0f Skipped: disabled by \\.gitea\\/vorna\\.yaml");
}

// With egress on, what the proxy refused: each destination once, with its count.
TEST(TrackingComment, ListsTheBlockedDestinations) {
  const TrackingIntro intro{"alice", "mention", ""};
  TrackingState s = trackingState(TrackingPhase::Finished);
  s.Elapsed = seconds(3);
  s.Blocked = {{"pastebin.com:443", 2}};
  EXPECT_EQ(trackingCommentText(intro, s),
            "\u2705 Finished in 3s\n\nSummoned by alice with a mention\n\n\U0001f6ab blocked: "
            "pastebin.com:443 (2\u00d7)\n");
  s.Blocked["my_host.example:80"] = 1;
  const std::string text = trackingCommentText(intro, s);
  EXPECT_NE(text.find("\U0001f6ab blocked: my\\_host.example:80 (1\u00d7), pastebin.com:443 (2\u00d7)\n"),
            std::string::npos)
      << text;
}

TEST(ShortDuration, DropsZeroParts) {
  const std::pair<Duration, std::string> cases[] = {
      {minutes(20), "20m"},
      {hours(1), "1h"},
      {minutes(90), "1h30m"},
      {seconds(90), "1m30s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {seconds(45), "45s"},
      {milliseconds(90), "90ms"},
      {Duration{0}, "0s"},
      {-minutes(5), "-5m"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(shortDuration(d), want) << want;
}

TEST(TrackingComment, StoppedNamesTheSavedBranch) {
  TrackingState s = trackingState(TrackingPhase::Stopped);
  s.Elapsed = std::chrono::seconds(5);
  s.StoppedBy = "alice";
  s.Failure.SavedBranch = "vorna/wip/12-abc";
  s.Failure.SavedBranchURL = "https://git.example.test/acme/api/src/branch/vorna/wip/12-abc";
  EXPECT_EQ(trackingCommentText(TrackingIntro{"bob", "mention", ""}, s),
            "\u23f9\ufe0f Stopped by alice after 5s\n\nSummoned by bob with a mention\n\nThe work it had not "
            "finished is saved on the branch "
            "[`vorna/wip/12-abc`](https://git.example.test/acme/api/src/branch/vorna/wip/12-abc).\n");
}
