// The turn usage ledger and its totals, and the dropped-turn ledger.
#include "usage/turn_ledger.hpp"

#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "usage/render_spend.hpp"
#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using test::price;
using test::read_text;
using test::write_text;

// Every delta carries the same latency of 100, 2 rounds and 3 tool calls, so the totals over n
// lines are n times these: four lines give 400, 8 and 12. Leaving out `cost` writes a turn without
// a cost of its own, which is not the same as passing 0.0.
chat::TurnUsageDelta delta(std::string model, std::uint32_t in, std::uint32_t out,
                           std::optional<double> cost = std::nullopt) {
  return chat::TurnUsageDelta{
      "2026-03-07T12:00:00+00:00", std::move(model), in, out, 100, 2, 3, cost};
}

// Sets only the time to first token; the other phases stay unset and are written as null.
chat::TurnPhaseTimings ttft(std::optional<std::uint64_t> ms) {
  chat::TurnPhaseTimings p;
  p.ttft_ms = ms;
  return p;
}

class TurnLedgerTest : public test::UsageTest {
 protected:
  fs::path deltas() { return root() / kUsageDeltasFile; }
  fs::path dropped() { return root() / kDroppedTurnsFile; }
};

TEST_F(TurnLedgerTest, RecordsFlattenedLines) {
  ASSERT_TRUE(record_turn_delta_with_phases(delta("m", 1, 2, 0.5), ttft(7)));
  // The comparison is of the exact bytes, so key order, the nulls for unset phases and the closing
  // line feed are all part of the expected format. The fields of the delta sit at the top level
  // and only the timings are nested, under "phases".
  EXPECT_EQ(read_text(deltas()),
            R"({"timestamp":"2026-03-07T12:00:00+00:00","model":"m","tokens_in":1,"tokens_out":2,)"
            R"("latency_ms":100,"rounds":2,"tool_calls":3,"cost":0.5,"phases":{"ttft_ms":7,)"
            R"("queue_ms":null,"assembly_ms":null,"tool_ms":null,"deliver_ms":null}})"
            "\n");
}

TEST_F(TurnLedgerTest, TotalsPerModel) {
  const std::vector<chat::EnginePricing> prices = {price("p", 0.01, 0.1)};
  // Model "b" has neither a cost of its own nor a price in the list, so it adds tokens but nothing
  // to the cost.
  ASSERT_TRUE(record_turn_delta_with_phases(delta("b", 9, 1), ttft(30)));
  ASSERT_TRUE(
      record_turn_delta_with_phases(delta("a", 5, 1, 0.0), ttft(std::nullopt)));  // own cost 0
  // The ":online" form is charged at the price of "p", 9 * 0.01 + 2 * 0.1 = 0.29, yet keeps a row
  // of its own in by_model.
  ASSERT_TRUE(record_turn_delta_with_phases(delta("p:online", 9, 2), ttft(10)));
  ASSERT_TRUE(record_turn_delta_with_phases(delta("p", 0, 0, 1.5), ttft(20)));
  // A line cut short by a crash, and one that is not UTF-8, count for nothing.
  write_text(deltas(), "{\"timestamp\":\"t\",\"model\":\"zz\",\"tokens_in\":1\n", true);
  write_text(deltas(), "{\"timestamp\":\"\xff\",\"model\":\"zz\"}\n", true);
  // This telemetry entry reaches only the 30-day cost, 100 * 0.01 = 1.0. The turn totals leave it
  // out: tokens_in is 9 + 5 + 9 + 0 = 23, without the 100.
  write_text(root() / "p1/.telemetry/2026-03-07.jsonl",
             test::lines_of({test::entry("2026-03-07T00:00:00+00:00", "p", 100, 0)}));

  TurnUsageTotals t = turn_usage_totals(prices);
  EXPECT_EQ(t.turns, 4u);
  EXPECT_EQ(t.tokens_in, 23u);
  EXPECT_EQ(t.tokens_out, 4u);
  EXPECT_EQ(t.latency_ms, 400u);
  EXPECT_EQ(t.rounds, 8u);
  EXPECT_EQ(t.tool_calls, 12u);
  EXPECT_NEAR(t.cost, 9 * 0.01 + 2 * 0.1 + 1.5, 1e-12);
  ASSERT_EQ(t.by_model.size(), 4u);
  // Prompt tokens alone decide the order. By all tokens "p:online" would lead with 11 against 10,
  // but here the two tie at 9 and the name decides.
  EXPECT_EQ(t.by_model[0].model, "b");  // 9 prompt tokens, then by name
  EXPECT_EQ(t.by_model[1].model, "p:online");
  EXPECT_EQ(t.by_model[2].model, "a");
  EXPECT_EQ(t.by_model[3].model, "p");
  EXPECT_EQ(t.by_model[2].cost, 0);
  // The only line of "a" has no first-token time, so its percentile is absent rather than 0.
  EXPECT_FALSE(t.by_model[2].ttft_p50_ms);
  EXPECT_EQ(t.by_model[0].ttft_p95_ms, 30u);
  ASSERT_EQ(t.cost_30d_by_scope.size(), 1u);
  EXPECT_DOUBLE_EQ(t.cost_30d, 1.0);
  // Totalling with a price list also stores that list as the snapshot; EmptyLedger checks that an
  // empty list stores none.
  EXPECT_EQ(load_pricing_snapshot(), prices);
}

// The expected values follow the nearest rank in sorted order. For ten samples p50 is rank 5 and
// p95 is rank 9.5 rounded up to 10; for twenty they are ranks 10 and 19. The samples are written
// in descending order, so picking by position in the file would give other numbers.
TEST_F(TurnLedgerTest, FirstTokenPercentiles) {
  struct Case {
    std::vector<std::uint64_t> samples;
    std::uint64_t p50, p95;
  } cases[] = {
      {{42}, 42, 42},
      {{9, 3}, 3, 9},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5, 10},
      {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, 19},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh ledger, or the samples of the case before would count too.
    fs::remove(deltas());
    for (auto s : c.samples) ASSERT_TRUE(record_turn_delta_with_phases(delta("m", 1, 1), ttft(s)));
    TurnUsageTotals t = turn_usage_totals({});
    ASSERT_EQ(t.by_model.size(), 1u);
    EXPECT_EQ(t.by_model[0].ttft_p50_ms, c.p50) << c.samples.size();
    EXPECT_EQ(t.by_model[0].ttft_p95_ms, c.p95) << c.samples.size();
  }
}

TEST_F(TurnLedgerTest, EmptyLedger) {
  TurnUsageTotals t = turn_usage_totals({});
  EXPECT_EQ(json::to_compact(t),
            R"({"turns":0,"tokens_in":0,"tokens_out":0,"latency_ms":0,"rounds":0,"tool_calls":0,)"
            R"("cost":0.0,"by_model":[],"cost_30d":0.0,"cost_30d_by_scope":[]})");
  EXPECT_FALSE(fs::exists(root() / kPricingSnapshotFile));
}

// The status and the text both matter: 403 is a gate but 404 a plain error, and the two Stream
// errors differ only in their message, so rewording "turn stopped by user" on one side alone would
// turn aborts into errors.
TEST_F(TurnLedgerTest, ClassifiesDroppedTurns) {
  struct Case {
    AppError error;
    DroppedTurnReason reason;
  } cases[] = {
      {AppError(app_error::BudgetExceeded{"workspace", 10, 5, 30}), DroppedTurnReason::Budget},
      {AppError::client(403, "forbidden"), DroppedTurnReason::Gate},
      {AppError::client(404, "missing"), DroppedTurnReason::Error},
      {AppError(app_error::Stream{"turn stopped by user"}), DroppedTurnReason::Abort},
      {AppError(app_error::Stream{"connection reset"}), DroppedTurnReason::Error},
      {AppError::network("down"), DroppedTurnReason::Error},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_dropped_turn(c.error), c.reason) << c.error.message();
}

// The guard writes its line when it is destroyed, so each one lives in its own block and the lines
// come out in the order the blocks end. A guard nobody touched reports "error".
TEST_F(TurnLedgerTest, DropGuardWritesOnlyWhenArmed) {
  {
    TurnDropGuard completed;
    completed.disarm();
  }
  // A disarmed guard does not even create the file.
  EXPECT_FALSE(fs::exists(dropped()));
  { TurnDropGuard abandoned; }
  {
    TurnDropGuard stopped;
    stopped.set(DroppedTurnReason::Abort);
  }
  {
    TurnDropGuard refused;
    refused.set(DroppedTurnReason::Gate);
  }
  {
    TurnDropGuard budget;
    budget.set(classify_dropped_turn(AppError(app_error::BudgetExceeded{})));
  }
  EXPECT_EQ(read_text(dropped()),
            "{\"reason\":\"error\",\"timestamp\":\"2026-03-07T12:00:00+00:00\"}\n"
            "{\"reason\":\"abort\",\"timestamp\":\"2026-03-07T12:00:00+00:00\"}\n"
            "{\"reason\":\"gate\",\"timestamp\":\"2026-03-07T12:00:00+00:00\"}\n"
            "{\"reason\":\"budget\",\"timestamp\":\"2026-03-07T12:00:00+00:00\"}\n");
}

// A guard bound to the turn's account writes its line only while that account is current.
TEST_F(TurnLedgerTest, ABoundDropGuardWritesNothingAfterTheAccountChanged) {
  account_boundary::set_generation_for_testing(7);
  { TurnDropGuard current(7); }
  ASSERT_TRUE(fs::exists(dropped()));
  const std::string one_line = read_text(dropped());
  { TurnDropGuard older_account(6); }
  {
    // The guard is made while generation 7 is current and destroyed after the change to 8. A check
    // made only at construction would let this line through.
    TurnDropGuard moved_on(7);
    account_boundary::set_generation_for_testing(8);
  }
  EXPECT_EQ(read_text(dropped()), one_line);
}

TEST_F(TurnLedgerTest, LedgersRotateAtTheirCaps) {
  // The file starts at the cap less 9 bytes, so the next ledger line, longer than that, would pass
  // the cap. The old content moves to a backup and the live file holds just the new line, hence
  // the size under 100.
  write_text(dropped(), std::string(kDroppedTurnsCap - 10, 'x') + "\n");
  { TurnDropGuard g; }
  EXPECT_LT(fs::file_size(dropped()), 100u);
  EXPECT_EQ(fsutil::newest_backups(dropped()).size(), 1u);

  write_text(deltas(), std::string(kUsageDeltasCap - 10, 'x') + "\n");
  ASSERT_TRUE(record_turn_delta_with_phases(delta("m", 1, 1), ttft(1)));
  EXPECT_EQ(turn_usage_totals({}).turns, 1u);  // the rotated lines are not read
  EXPECT_EQ(fsutil::newest_backups(deltas()).size(), 1u);
}

}  // namespace
}  // namespace zorv::usage
