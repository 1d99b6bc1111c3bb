#include "feedback_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "triggers.h"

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
