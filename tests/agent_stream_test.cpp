#include "jobs/agent_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/line_reader.h"
#include "base/utf8.h"
#include "support.h"

namespace {

// What the reader made of a stream handed over in the given reads.
struct Read {
  std::vector<std::string> log;
  AgentReport report;
  std::size_t dropped = 0;
};

Read readStream(const std::vector<std::string>& reads, std::size_t maxLine = LineReader::kDefaultMaxLine) {
  Read out;
  AgentStream stream([&](std::string_view line) { out.log.emplace_back(line); });
  LineReader reader([&](std::string_view line) { stream.line(line); }, maxLine);
  for (const std::string& r : reads) reader.feed(r);
  reader.finish();
  stream.finish();
  out.report = stream.report();
  out.dropped = reader.dropped();
  return out;
}

const std::string kInit =
    R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s-1","tools":["Bash"],"model":"m-9"})";
const std::string kBash =
    R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make test"}}],"usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":1,"cache_creation_input_tokens":4}}})";
const std::string kText =
    R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"\nAll green.\nDetails follow"}],"usage":{"input_tokens":20,"output_tokens":3}}})";
const std::string kResult =
    R"({"type":"result","subtype":"success","is_error":false,"num_turns":2,"total_cost_usd":0.01234,"usage":{"input_tokens":300,"output_tokens":40,"cache_read_input_tokens":5,"cache_creation_input_tokens":6},"session_id":"s-1","result":"All green."})";

TEST(AgentStreamTest, TableOfRecordedStreams) {
  const std::string whole = kInit + "\n" + kBash + "\n" + kText + "\n" + kResult + "\n";
  const std::vector<std::string> fullLog = {
      "[agent] session s-1, model m-9", "[agent] Bash: make test", "[agent] says: All green.",
      "[agent] 2 turns, $0.0123, 300 tokens in, 40 out (cache read 5, written 6)"};
  // A run without its result record is charged; m-9 has no known price.
  const std::string kCharged = "[agent] charged $1.0000 for the run: no known price for m-9";
  // Every cut of the stream into two reads, and one byte per read.
  std::vector<std::string> bytes;
  for (char c : whole) bytes.emplace_back(1, c);

  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> log;
    std::int64_t turns;
    bool complete;
    std::size_t maxLine = LineReader::kDefaultMaxLine;
    std::size_t dropped = 0;
  };
  const std::vector<Case> cases = {
      {"one read", {whole}, fullLog, 2, true},
      {"a byte per read", bytes, fullLog, 2, true},
      {"cut inside a record",
       {whole.substr(0, 100), whole.substr(100, 250), whole.substr(350)},
       fullLog,
       2,
       true},
      {"CRLF line ends", {kInit + "\r\n" + kResult + "\r\n"}, {fullLog[0], fullLog[3]}, 2, true},
      {"plain text between records",
       {kInit + "\nnpm warn something odd\n\n" + kResult},  // and no final line feed
       {fullLog[0], "npm warn something odd", fullLog[3]},
       2,
       true},
      {"JSON that is not a record is shown", {"[1,2]\n" + kResult + "\n"}, {"[1,2]", fullLog[3]}, 2, true},
      {"unknown record types are quiet",
       {R"({"type":"user","message":{}})"
        "\n" +
        kResult},
       {fullLog[3]},
       2,
       true},
      {"a line over the limit is dropped",
       {kInit + "\n" + std::string(300, 'x'), std::string(300, 'y') + "\n" + kResult + "\n"},
       {fullLog[0], fullLog[3]},
       2,
       true,
       500,
       1},
      {"the over-long line at the very end",
       {kInit + "\n" + std::string(600, 'z')},
       {fullLog[0],
        "[agent] 0 turns, $0.0000, 0 tokens in, 0 out (cache read 0, written 0); no result record, "
        "so this is what was seen",
        kCharged},
       0,
       false,
       500,
       1},
      {"killed before the result",
       {kInit + "\n" + kBash + "\n" + kText},  // the last record cut off mid-way is still whole here
       {fullLog[0], fullLog[1], fullLog[2],
        "[agent] 2 turns, $0.0000, 30 tokens in, 5 out (cache read 1, written 4); no result record, so this "
        "is "
        "what was seen",
        kCharged},
       2,
       false},
      {"killed mid-record",
       {kInit + "\n" + kBash.substr(0, 60)},
       {fullLog[0], kBash.substr(0, 60),
        "[agent] 0 turns, $0.0000, 0 tokens in, 0 out (cache read 0, written 0); no result record, so this "
        "is "
        "what was seen",
        kCharged},
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read got = readStream(c.reads, c.maxLine);
    EXPECT_EQ(got.log, c.log);
    EXPECT_EQ(got.report.turns, c.turns);
    EXPECT_EQ(got.report.complete, c.complete);
    EXPECT_EQ(got.dropped, c.dropped);
  }
}

TEST(AgentStreamTest, KeepsTheResultRecord) {
  Read got = readStream({kInit + "\n" + kBash + "\n" + kResult + "\n"});
  EXPECT_EQ(got.report.sessionId, "s-1");
  EXPECT_EQ(got.report.model, "m-9");
  EXPECT_EQ(got.report.subtype, "success");
  EXPECT_EQ(got.report.finalMessage, "All green.");
  EXPECT_DOUBLE_EQ(got.report.costUsd, 0.01234);
  EXPECT_EQ(got.report.inputTokens, 300);
  EXPECT_EQ(got.report.outputTokens, 40);
  EXPECT_EQ(got.report.cacheReadTokens, 5);
  EXPECT_EQ(got.report.cacheWriteTokens, 6);
  EXPECT_EQ(got.report.lastTool, "Bash: make test");
}

// What the CLI 2.1 wrote against the stand-in model: a text and a Bash tool
// use in one message (two records with the same id), the tool's result, a
// final text, and the result with its keys in the CLI's own order.
TEST(AgentStreamTest, ReadsTheRealCliStream) {
  const std::string recorded =
      testing_support::readFile(std::string(VORNA_FIXTURES_DIR) + "/agent_stream/bash-then-text.jsonl");
  ASSERT_FALSE(recorded.empty());
  Read got = readStream({recorded});
  ASSERT_EQ(got.log.size(), 5u) << ::testing::PrintToString(got.log);
  EXPECT_EQ(got.log[0].rfind("[agent] session d147fb72-538a-40f9-98e4-090f6106b4b3, model ", 0), 0u);
  EXPECT_EQ(got.log[1], "[agent] says: I will look.");
  EXPECT_EQ(got.log[2], "[agent] Bash: echo hello > made.txt");
  EXPECT_EQ(got.log[3], "[agent] says: All done.");
  EXPECT_EQ(got.log[4], "[agent] 2 turns, $0.0013, 200 tokens in, 25 out (cache read 14, written 6)");
  EXPECT_EQ(got.report.subtype, "success");
  EXPECT_EQ(got.report.finalMessage, "All done.");

  const std::string limited =
      testing_support::readFile(std::string(VORNA_FIXTURES_DIR) + "/agent_stream/max-turns-1.jsonl");
  Read capped = readStream({limited});
  EXPECT_EQ(capped.report.subtype, "error_max_turns");
  EXPECT_TRUE(capped.report.complete);
}

TEST(AgentStreamTest, ShownTextsAreEscapedAndCut) {
  const std::string longCommand(500, 'a');
  const std::string records =
      R"({"type":"assistant","message":{"id":"m","content":[)"
      R"({"type":"tool_use","name":"Bash","input":{"command":")" +
      longCommand +
      R"("}},)"
      R"({"type":"tool_use","name":"Edit","input":{"file_path":"/w/a\u001b[31mb.txt"}},)"
      R"({"type":"tool_use","name":"Glob","input":{"pattern":"**"}},)"
      R"({"type":"text","text":"line\u202eone\nline two"}]}})";
  Read got = readStream({records + "\n"});
  // And the end line and the charge of a run without its result record.
  ASSERT_EQ(got.log.size(), 6u) << ::testing::PrintToString(got.log);
  EXPECT_EQ(got.log[0].rfind("[agent] Bash: aaaa", 0), 0u);
  EXPECT_LE(got.log[0].size(), std::string("[agent] Bash: ").size() + 200 + std::string("…").size());
  EXPECT_EQ(got.log[0].substr(got.log[0].size() - std::string("…").size()), "…");
  EXPECT_EQ(got.log[1], "[agent] Edit: /w/a\\x1b[31mb.txt");
  EXPECT_EQ(got.log[2], "[agent] Glob: Glob");
  EXPECT_EQ(got.log[3], "[agent] says: line\\u202eone");
  EXPECT_EQ(got.report.lastTool, "Glob: Glob");
}

TEST(AgentStreamTest, TellsProgressAsItComes) {
  std::vector<std::pair<std::int64_t, std::string>> seen;
  AgentStream stream([](std::string_view) {},
                     [&](const AgentReport& r) { seen.emplace_back(r.turns, r.lastTool); });
  stream.line(kInit);
  stream.line(kBash);
  stream.line(kText);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::int64_t{1}, std::string("Bash: make test")));
  EXPECT_EQ(seen[1], std::make_pair(std::int64_t{2}, std::string("Bash: make test")));
}

}  // namespace

namespace {

std::string resultWith(const std::string& fields) {
  return R"({"type":"result","subtype":"success","session_id":"s-1","result":"ok",)" + fields + "}";
}

}  // namespace

// The recorded stream cut before its result record, as at a time limit: its
// two messages came as three records (a text and a tool use of msg_1), each
// with the message's usage.
TEST(AgentStreamTest, RecordsOfOneMessageAreOneTurnAndTheirTokensCountOnce) {
  const std::string recorded =
      testing_support::readFile(std::string(VORNA_FIXTURES_DIR) + "/agent_stream/bash-then-text.jsonl");
  std::vector<std::string> lines = testing_support::lines(recorded);
  ASSERT_NE(lines.back().find(R"("type":"result")"), std::string::npos);
  lines.pop_back();
  AgentStream stream([](std::string_view) {});
  for (const std::string& line : lines) stream.line(line);
  stream.finish();
  EXPECT_FALSE(stream.report().complete);
  EXPECT_EQ(stream.report().turns, 2);
  EXPECT_EQ(stream.report().inputTokens, 200);
  EXPECT_EQ(stream.report().outputTokens, 2);
  EXPECT_EQ(stream.report().cacheReadTokens, 14);
  EXPECT_EQ(stream.report().cacheWriteTokens, 6);
}

// A report that lies: every figure held to its bounds, and said so.
TEST(AgentStreamTest, AForgedResultIsHeldToBounds) {
  const std::string usage =
      R"("usage":{"input_tokens":1000,"output_tokens":100,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})";
  // 1000 in and 100 out at $30 and $150 a million.
  const double most = 0.045;
  struct Case {
    std::string name;
    std::string result;
    double cost;
    std::int64_t turns;
    std::int64_t input;
    std::string warning;  // the first warning, without "warning: [agent] "
  };
  const std::vector<Case> cases = {
      {"an honest report", resultWith(R"("num_turns":3,"total_cost_usd":0.02,)" + usage), 0.02, 3, 1000, ""},
      {"a cost of 1e400", resultWith(R"("num_turns":3,"total_cost_usd":1e400,)" + usage), most, 3, 1000,
       "the reported cost $inf is more than its tokens cost at the dearest known price; counted as $0.0450"},
      {"a cost of -1e9", resultWith(R"("num_turns":3,"total_cost_usd":-1e9,)" + usage), 0, 3, 1000,
       "the reported cost -1000000000 is not an amount; counted as $0.0000"},
      {"a cost above what its tokens cost", resultWith(R"("num_turns":3,"total_cost_usd":500,)" + usage),
       most, 3, 1000,
       "the reported cost $500.0000 is more than its tokens cost at the dearest known price; counted as "
       "$0.0450"},
      {"turns of -2^63", resultWith(R"("num_turns":-9223372036854775808,"total_cost_usd":0.01,)" + usage),
       0.01, 0, 1000, "num_turns -9.223372037e+18 is out of range; counted as 0"},
      {"turns and tokens beyond 2^64",
       resultWith(
           R"("num_turns":1e30,"total_cost_usd":0.01,"usage":{"input_tokens":99999999999999999999999,"output_tokens":-5})"),
       0.01, kMaxTurns, kMaxTokens, "num_turns 1e+30 is out of range; counted as 1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    AgentStream stream([&](std::string_view line) { log.emplace_back(line); });
    stream.line(c.result);
    stream.finish();
    const AgentReport& r = stream.report();
    EXPECT_NEAR(r.costUsd, c.cost, 1e-12);
    EXPECT_EQ(r.turns, c.turns);
    EXPECT_EQ(r.inputTokens, c.input);
    EXPECT_GE(r.outputTokens, 0);
    EXPECT_TRUE(std::isfinite(r.costUsd));
    if (c.warning.empty()) {
      EXPECT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    } else {
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[0], "warning: [agent] " + c.warning);
    }
  }
}

// A result that claims fewer tokens than its records showed cannot lower
// the bound of its cost.
TEST(AgentStreamTest, TheResultsTokensAreNeverFewerThanThoseSeen) {
  AgentStream stream([](std::string_view) {});
  stream.line(
      R"({"type":"assistant","message":{"id":"m1","content":[],"usage":{"input_tokens":1000000,"output_tokens":0}}})");
  stream.line(
      resultWith(R"("num_turns":1,"total_cost_usd":20,"usage":{"input_tokens":0,"output_tokens":0})"));
  EXPECT_EQ(stream.report().inputTokens, 1000000);
  EXPECT_DOUBLE_EQ(stream.report().costUsd, 20);  // under 1 M input tokens at $30
}

TEST(AgentStreamTest, ARunWithoutItsResultIsChargedForWhatWasSeen) {
  struct Case {
    std::string name;
    std::string model;
    std::int64_t inputTokens;
    double unreportedUsd;
    double charged;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a known model: its tokens at its price", "claude-sonnet-4-5-20250929", 10'000'000, 1, 30.0,
       "[agent] charged $30.0000 for the run: its tokens at the price of claude-sonnet-4-5-20250929"},
      {"a model of no known price", "m-9", 10'000'000, 1, 1.0,
       "[agent] charged $1.0000 for the run: no known price for m-9"},
      {"the operator's amount", "m-9", 5, 2.5, 2.5,
       "[agent] charged $2.5000 for the run: no known price for m-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    AgentStream stream([&](std::string_view line) { log.emplace_back(line); }, {}, c.unreportedUsd);
    stream.line(R"({"type":"system","subtype":"init","session_id":"s","model":")" + c.model + R"("})");
    stream.line(R"({"type":"assistant","message":{"id":"m1","content":[],"usage":{"input_tokens":)" +
                std::to_string(c.inputTokens) + "}}}");
    stream.finish();
    EXPECT_DOUBLE_EQ(stream.report().costUsd, c.charged);
    EXPECT_EQ(log.back(), c.line);
  }
}

TEST(AgentStreamTest, TheFinalMessageAndSessionAreKeptAsAnExcerpt) {
  // 600 KB of a two-byte character, so that a cut could split one.
  std::string message;
  while (message.size() < 600'000) message += "é";
  const std::string session(300'000, 's');
  AgentStream stream([](std::string_view) {});
  stream.line(R"({"type":"system","subtype":"init","session_id":")" + session + R"(","model":"m"})");
  EXPECT_LE(stream.report().sessionId.size(), kReportTextBytes);
  stream.line(R"({"type":"result","subtype":"success","num_turns":1,"session_id":")" + session +
              R"(","result":")" + message + R"("})");
  const AgentReport& r = stream.report();
  EXPECT_LE(r.finalMessage.size(), kReportTextBytes);
  EXPECT_GE(r.finalMessage.size(), kReportTextBytes - 4);
  EXPECT_EQ(r.finalMessage.substr(r.finalMessage.size() - std::string("…").size()), "…");
  std::string repaired = r.finalMessage;
  replaceInvalidUTF8(repaired);
  EXPECT_EQ(repaired, r.finalMessage);  // no character cut in two
  EXPECT_EQ(r.finalMessage.substr(0, 4), "éé");
  EXPECT_LE(r.sessionId.size(), kReportTextBytes);
  EXPECT_EQ(r.sessionId.rfind("sss", 0), 0u);
}

// 20,000 records of distinct ids: each a turn of its own, and the turns
// bounded whatever their number.
TEST(AgentStreamTest, DistinctMessageIdsAreCountedNotKept) {
  AgentStream stream([](std::string_view) {});
  const std::string filler(1000, 'i');
  for (int i = 0; i < 20'000; i++)
    stream.line(R"({"type":"assistant","message":{"id":")" + filler + std::to_string(i) +
                R"(","content":[],"usage":{"input_tokens":1}}})");
  EXPECT_EQ(stream.report().turns, 20'000);
  EXPECT_EQ(stream.report().inputTokens, 20'000);
}
