// Agent run state: folding reports into one state per agent, the report read back from it,
// narration batches on a stepped clock, and the report text with its verification line.
#include "subagents/run_state.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace zorv::subagents {
namespace {

// Checks how repeated reports fold into one agent's state, when streamed narration is due as a
// batch, and how a report is shortened to make room for a verification line. The state tests
// mostly call absorb and then read both the state and final_report, which has to agree with it.
// The narration tests run on a fake clock installed by their fixture, so the intervals are exact
// and nothing sleeps. The verification tests work on plain strings against a total of 1500
// characters.
AgentReport report(std::string status, std::string summary) {
  AgentReport r;
  r.status = std::move(status);
  r.summary = std::move(summary);
  return r;
}

TEST(RunState, TheWorseStatusStaysByExactText) {
  struct Row {
    const char* first;
    const char* second;
    const char* expected;
  };
  // "cancelled" outranks "error" and "error" outranks "done", whichever arrives first. Any other
  // text ranks no higher than "done", so "weird" followed by "done" ends as "done".
  const std::vector<Row> rows = {
      {"done", "cancelled", "cancelled"},
      {"error", "done", "error"},
      {"cancelled", "error", "cancelled"},
      {"error", "cancelled", "cancelled"},
      {"done", "done", "done"},
      {"done", "Cancelled", "done"},  // only the exact words count
      {"done", " error", "done"},
      {"weird", "done", "done"},
  };
  for (const auto& row : rows) {
    AgentRunState state;
    state.absorb(report(row.first, ""), 0);
    state.absorb(report(row.second, ""), 0);
    EXPECT_EQ(state.status, row.expected) << row.first << " then " << row.second;
    EXPECT_EQ(state.final_report().status, row.expected);
  }
}

TEST(RunState, SummariesReplaceOnlyWhenTheyHoldText) {
  // The readable "Done." comes from final_report alone; asking for it does not turn an idle state
  // into a reported one.
  AgentRunState never;
  EXPECT_EQ(never.final_report().summary, "Done.") << "a state never given a summary";
  EXPECT_FALSE(never.reported);

  AgentRunState state;
  state.absorb(report("done", "  Placed three notes.\n"), 0);
  EXPECT_EQ(state.summary, "Placed three notes.");
  state.absorb(report("done", " \t\n\u3000"), 0);  // blank, Unicode white space included
  EXPECT_EQ(state.summary, "Placed three notes.");
  EXPECT_EQ(state.final_report().summary, "Placed three notes.");
  state.absorb(report("done", "Moved the frame."), 0);
  EXPECT_EQ(state.final_report().summary, "Moved the frame.");
}

TEST(RunState, ReportsFoldIntoSetsCountersAndFlags) {
  AgentRunState state;
  state.spec.id = "agent-1";
  AgentReport first = report("done", "one");
  first.created = {"n1", "n2"};
  first.touched = {"t1"};
  // The largest 32-bit value plus the 2 rounds of the second report is 2^32 + 1, which leaves 1
  // after wrapping.
  first.rounds = 0xFFFF'FFFFU;
  first.writes = 2;
  first.tool_calls = 5;
  first.tools_ok = 4;
  first.loop_stopped = true;
  AgentReport second = report("done", "two");
  second.created = {"n2", "n3"};  // n2 written by both runs
  second.touched = {"t1", "t2"};
  second.rounds = 2;
  second.writes = 1;
  second.tool_calls = 1;
  second.tools_ok = 1;
  second.loop_stopped = false;

  // Elapsed time is passed beside the report and adds up: 1200 + 300 = 1500. The id sets are
  // merged, so n2 and t1 appear once although both reports name them.
  state.absorb(first, 1200);
  state.absorb(second, 300);

  EXPECT_TRUE(state.reported);
  EXPECT_EQ(state.elapsed_ms, 1500U);
  const AgentReport out = state.final_report();
  EXPECT_EQ(out.created, (std::set<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(out.touched, (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(out.rounds, 1U) << "32-bit addition wraps";
  EXPECT_EQ(out.writes, 3U);
  EXPECT_EQ(out.tool_calls, 6U);
  EXPECT_EQ(out.tools_ok, 5U);
  EXPECT_TRUE(out.loop_stopped) << "a loop-breaker end never goes back";
  EXPECT_FALSE(state.started) << "only marking the agent running sets it";
}

class NarrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
    // set_clock hands back the clock it replaces. TearDown must reinstall that one, or later tests
    // in the same process would read a clock that moves only when stepped. SetUp runs before the
    // test body, so a sink made there already reads the fake clock.
    previous_ = set_clock(fake_);
  }
  void TearDown() override { set_clock(previous_); }
  void step(std::chrono::milliseconds d) { fake_->advance(d); }

  std::shared_ptr<FakeClock> fake_;
  std::shared_ptr<Clock> previous_;
};

TEST_F(NarrationTest, ABatchIsDueAtTwoHundredCharactersOrAHundredMilliseconds) {
  NarrationSink sink;
  // At 40 ms, 150 characters are below both limits and wait. At 80 ms the buffer holds 150 + 60 =
  // 210 characters, so size alone releases it, and the batch joins both pushes in order.
  step(std::chrono::milliseconds(40));
  EXPECT_EQ(sink.push(std::string(150, 'a')), std::nullopt);
  step(std::chrono::milliseconds(40));
  const auto batch = sink.push(std::string(60, 'b'));
  ASSERT_TRUE(batch.has_value()) << "210 characters within 100 ms";
  EXPECT_EQ(*batch, std::string(150, 'a') + std::string(60, 'b'));

  // Characters, not bytes: 199 two-byte characters wait, the 200th makes the batch due.
  std::string e199;
  for (int i = 0; i < 199; ++i) e199 += "\u00e9";
  // These 199 characters take 398 bytes, so a limit counted in bytes would already release them
  // here.
  EXPECT_EQ(sink.push(e199), std::nullopt);
  const auto accented = sink.push("\u00e9");
  ASSERT_TRUE(accented.has_value());
  EXPECT_EQ(text::char_count(*accented), 200U);

  // Time since the last batch, not since the sink was made.
  step(std::chrono::milliseconds(99));
  EXPECT_EQ(sink.push("x"), std::nullopt);
  // This brings the interval to exactly 100 ms, and the limit is inclusive: "x" waited at 99 ms
  // and now leaves together with "y".
  step(std::chrono::milliseconds(1));
  EXPECT_EQ(sink.push("y"), std::optional<std::string>("xy"));
  step(std::chrono::milliseconds(500));
  EXPECT_EQ(sink.push(""), std::nullopt) << "an empty buffer is never a batch";
}

TEST_F(NarrationTest, TheRestGoesOutWhateverItsSizeAndRestartsTheInterval) {
  NarrationSink sink;
  EXPECT_EQ(sink.take_rest(), std::nullopt);
  EXPECT_EQ(sink.push("tail"), std::nullopt);
  // 90 ms is below the interval and "tail" is far below 200 characters, so push would still hold
  // it; take_rest ignores both limits.
  step(std::chrono::milliseconds(90));
  EXPECT_EQ(sink.take_rest(), std::optional<std::string>("tail"));
  EXPECT_EQ(sink.take_rest(), std::nullopt);
  // 180 ms have now passed since the sink was made but only 90 since the rest went out. The 10 ms
  // further down complete the new interval.
  step(std::chrono::milliseconds(90));
  EXPECT_EQ(sink.push("z"), std::nullopt) << "the rest counted as a batch for the interval";
  step(std::chrono::milliseconds(10));
  EXPECT_EQ(sink.push("!"), std::optional<std::string>("z!"));
}

TEST(VerificationLine, TheReportIsCutToWhatTheLineLeaves) {
  const std::string report_text = std::string(2000, 'r') + "  \n";
  // A line too long to leave room: the line alone, no stray ellipsis.
  const std::string long_line(1600, 'L');
  EXPECT_EQ(with_verification_line(report_text, long_line), long_line);
  // 1498 characters and the newline leave room for one character, which the ellipsis alone would
  // fill, so the report is dropped entirely.
  EXPECT_EQ(with_verification_line(report_text, std::string(1498, 'L')), std::string(1498, 'L'));

  const std::string line = "Verified.";  // 9 characters: 1489 left
  const std::string ten = "Verified!!";
  // 1500 less 10 for the line and 1 for the newline leaves 1489. The ellipsis takes one of those,
  // so 1488 letters of the report remain.
  const std::string cut = with_verification_line(report_text, ten);
  EXPECT_EQ(cut, std::string(1488, 'r') + "\u2026\n" + ten);
  EXPECT_EQ(text::char_count(cut), 1500U);

  // Trailing white space goes before the join, so exactly one newline separates the report from
  // the line.
  EXPECT_EQ(with_verification_line("Short report. \n\t", line), "Short report.\n" + line);
  EXPECT_EQ(with_verification_line(" \n ", line), line) << "a blank report gives the line alone";
  EXPECT_EQ(with_verification_line("", line), line);
}

TEST(VerificationLine, MultiByteReportsKeepWholeCharacters) {
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "\u00e9";
  const std::string out = with_verification_line(accents, "ok");  // 1496 characters left
  ASSERT_TRUE(text::is_valid_utf8(out));
  std::string expected;
  // 1500 less 2 for "ok", 1 for the newline and 1 for the ellipsis leaves 1496 accents, or 2992
  // bytes. A cut measured in bytes would give another length and could split a character.
  for (int i = 0; i < 1496; ++i) expected += "\u00e9";
  EXPECT_EQ(out, expected + "\u2026\nok");
  EXPECT_EQ(text::char_count(out), 1500U);
}

}  // namespace
}  // namespace zorv::subagents
