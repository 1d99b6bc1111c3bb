#include "base/log_journal.h"

#include <gtest/gtest.h>

#include "base/log.h"

TEST(LogPriority, WarningsAndTheRest) {
  struct Case {
    const char* message;
    int priority;
  };
  const Case cases[] = {
      {"vorna-bot listening on :8020 (workspace=/tmp (default), timeout=20m0s)", 6},
      {"warning: git not found on PATH (/usr/bin): every job will fail", 4},
      {"[job acme/api#12] warning: journal FILE: mark job 3 running: disk full", 4},
      {"[mirror] warn: cloning over SSH instead: mirror fetch: exit status 128", 4},
      {"[job acme/api#12] [job] warn: fetch fix/x: exit status 1", 4},
      {"[job] warn: checkout fix/x: exit status 1", 4},
      {"[job acme/api#12] FAILED after 3s: claude: exit status 1", 6},
      {"[skip] issues(action=opened) on acme/api by @alice — no vorna trigger; issue=\"warning: x\"", 6},
      {"[queue] issue_comment on acme/api#3 — reason=mention (by @warn)", 6},
      {"warnings are not warning:", 6},
      {"[a b] warn: not a part's tag", 6},
      {"", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(logPriority(c.message), c.priority) << c.message;
}

TEST(JournalEntry, FieldsOfALine) {
  EXPECT_EQ(journalEntry("vorna-bot listening on :8020\n", kInfoPriority, nullptr),
            (std::vector<std::string>{"MESSAGE=vorna-bot listening on :8020", "PRIORITY=6",
                                      "SYSLOG_IDENTIFIER=vorna-bot"}));
  const LogFields job{"17", "acme/api", "acme/api#12"};
  EXPECT_EQ(journalEntry("[job acme/api#12] done in 3s", kInfoPriority, &job),
            (std::vector<std::string>{"MESSAGE=[job acme/api#12] done in 3s", "PRIORITY=6",
                                      "SYSLOG_IDENTIFIER=vorna-bot", "VORNA_JOB=17", "VORNA_REPOSITORY=acme/api",
                                      "VORNA_ITEM=acme/api#12"}));
  // A line feed inside stays: the journal's protocol carries it.
  EXPECT_EQ(journalEntry("git said:\nfatal: x", kFatalPriority, nullptr)[0], "MESSAGE=git said:\nfatal: x");
  EXPECT_EQ(journalEntry("x", kFatalPriority, nullptr)[1], "PRIORITY=2");
}

TEST(LogOutput, ParsedValues) {
  EXPECT_EQ(parseLogOutput("").value(), LogOutput::Plain);
  EXPECT_EQ(parseLogOutput("plain").value(), LogOutput::Plain);
  EXPECT_EQ(parseLogOutput("journal").value(), LogOutput::Journal);
  for (const char* bad : {"Journal", "syslog", " plain", "journald"}) {
    Result<LogOutput> r = parseLogOutput(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message,
              std::string("invalid VORNA_LOG=\"") + bad + "\": accepted values are plain, journal");
  }
}
