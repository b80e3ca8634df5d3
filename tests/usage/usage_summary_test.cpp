// The usage summary of a scope and the usage statistics of a period.
#include "usage/usage_summary.hpp"

#include "usage/cost_queries.hpp"
#include "usage/render_spend.hpp"
#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using test::entry;
using test::lines_of;
using test::write_text;

class UsageSummaryTest : public test::UsageTest {
 protected:
  // Appends, so a second call with the same name adds lines to that file instead of replacing it.
  void day_file(std::string_view scope_dir, std::string_view name,
                const std::vector<chat::TelemetryEntry>& entries) {
    write_text(root() / scope_dir / ".telemetry" / name, lines_of(entries), true);
  }
  // Counts back from the fake clock's day, so set_now has to come before any call whose date
  // matters. With the clock on 2026-01-03, ts(1) is 2026-01-02T08:00:00+00:00.
  std::string ts(int days_ago) {
    return day_text(today_utc() - std::chrono::days(days_ago)) + "T08:00:00+00:00";
  }
};

// With no calls the success rate is 1.0, not a division by zero. A project without data gives an
// empty summary, while an unknown talent is a 404 error.
TEST_F(UsageSummaryTest, EmptyScope) {
  auto s = get_summary("p1");
  ASSERT_TRUE(s);
  EXPECT_EQ(json::to_compact(*s),
            R"({"total_calls":0,"total_tokens_in":0,"total_tokens_out":0,"total_latency_ms":0,)"
            R"("success_rate":1.0,"by_model":{},"recent_errors":[]})");
  EXPECT_EQ(get_summary("talent:none").error().message(),
            "request rejected (404): Talent none not found");
}

TEST_F(UsageSummaryTest, SummaryCountsEveryEntry) {
  std::vector<chat::TelemetryEntry> entries;
  for (int i = 0; i < 3; ++i)
    entries.push_back(entry("2026-03-07T00:00:0" + std::to_string(i) + "Z", "m", 1, 2));
  for (int i = 0; i < 12; ++i) {
    // The timestamp "short" is no date, yet these entries are still counted: the summary has no
    // time window. Odd values of i go to "m:online", which therefore gets six entries, each of
    // them failed.
    auto e = entry("short", i % 2 ? "m:online" : "m", 1, 2, false);
    e.error = "fail " + std::to_string(i);
    e.latency_ms = static_cast<std::uint64_t>(i + 1);
    entries.push_back(e);
  }
  day_file("p1", "2026-03-07.jsonl", entries);
  auto s = get_summary("p1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_calls, 15u);
  // 3 successes out of 15 calls.
  EXPECT_DOUBLE_EQ(s->success_rate, 0.2);
  // Twelve entries failed but the list stops at ten, newest first, so "fail 0" and "fail 1" drop
  // out.
  ASSERT_EQ(s->recent_errors.size(), 10u);
  EXPECT_EQ(s->recent_errors.front().error, "fail 11");
  EXPECT_EQ(s->recent_errors.back().error, "fail 2");
  ASSERT_EQ(s->by_model.size(), 2u);  // m and m:online stay apart here
  EXPECT_EQ(s->by_model["m:online"].calls, 6u);
  // Latencies 2, 4, ... 12 of the failed m:online entries: mean 7.
  EXPECT_EQ(s->by_model["m:online"].avg_latency_ms, 7u);
  EXPECT_EQ(s->by_model["m:online"].success_rate, 0);
}

TEST_F(UsageSummaryTest, AverageLatencyDropsTheRemainder) {
  auto a = entry("t", "m", 0, 0);
  auto b = a;
  a.latency_ms = 1;
  b.latency_ms = 2;
  day_file("p1", "d.jsonl", {a, b});
  // (1 + 2) / 2 is 1.5, cut to 1 by whole-number division.
  EXPECT_EQ(get_summary("p1")->by_model["m"].avg_latency_ms, 1u);
}

TEST_F(UsageSummaryTest, StatsWindowsAndHeatmap) {
  set_now("2026-01-03T10:00:00Z");
  std::vector<chat::EnginePricing> prices = {test::price("m", 0.001, 0.001)};
  // A window of 2 days keeps the first three entries: 15 + 1 + 100 = 116 tokens in 3 messages.
  // They cost 16 * 0.001 plus the 2.0 that "n" brings itself. The entries two and three days back
  // are too old, and "2026-01" is not a full date.
  day_file("p1", "a.jsonl",
           {entry(ts(0), "m", 10, 5), entry(ts(0), "m:online", 1, 0),
            entry(ts(1), "n", 100, 0, true, 2.0), entry(ts(3), "m", 7, 0),
            entry(ts(2), "m", 1000, 0, false), entry("2026-01", "m", 9, 9)});
  day_file("p1", "b.txt", {entry(ts(0), "m", 1000, 1000)});            // not a day file
  day_file("clients/c1", "a.jsonl", {entry(ts(0), "m", 1000, 1000)});  // not a project
  // Only the first render counts: the second is nine days old and the third failed. That leaves 1
  // render with 4 images.
  write_text(root() / "p1/.telemetry/renders/2026-01.jsonl",
             R"({"timestamp":")" + ts(0) +
                 R"(","engine":"e","direction_id":"d","images":4})"
                 "\n" +
                 R"({"timestamp":")" + ts(9) +
                 R"(","engine":"e","direction_id":"d","images":4})"
                 "\n" +
                 R"({"timestamp":")" + ts(0) +
                 R"(","engine":"e","direction_id":"d","images":4,"success":false})"
                 "\n");

  UsageStats s = get_usage_stats(prices, 2);
  EXPECT_EQ(s.days, 2u);
  EXPECT_EQ(s.tokens, 116u);
  EXPECT_EQ(s.messages, 3u);
  EXPECT_NEAR(s.cost, 0.016 + 2.0, 1e-12);
  EXPECT_EQ(s.active_days, 2u);
  ASSERT_EQ(s.per_day.size(), 2u);
  EXPECT_EQ(json::to_compact(s.per_day[0]), R"({"date":"2026-01-02","tokens":100,"messages":1})");
  EXPECT_EQ(s.per_day[1].date, "2026-01-03");
  ASSERT_EQ(s.heatmap.size(), kHeatmapDays);
  EXPECT_EQ(s.heatmap.back().date, "2026-01-03");
  // The heatmap has its own fixed length, whatever window was asked for: 2025-01-05 to 2026-01-03
  // is 364 days, both ends included.
  EXPECT_EQ(s.heatmap.front().date, "2025-01-05");
  // The last element is today, so the index kHeatmapDays - 4 is three days back.
  EXPECT_EQ(s.heatmap[kHeatmapDays - 4].messages, 1u);  // three days ago, outside the window
  ASSERT_EQ(s.by_model.size(), 2u);
  EXPECT_EQ(s.by_model[0].model, "n");
  EXPECT_EQ(s.by_model[1].model, "m");  // m and m:online together
  EXPECT_EQ(s.by_model[1].tokens, 16u);
  ASSERT_TRUE(s.favorite_model);
  EXPECT_EQ(s.favorite_model->model, "n");
  // Today and yesterday have successful entries. Two days back there is only a failed one, which
  // ends the streak before it can reach the entry three days back.
  EXPECT_EQ(s.current_streak, 2u);
  EXPECT_EQ(s.renders, 1u);
  EXPECT_EQ(s.images, 4u);

  // The requested number is reported back as given, but the series has at least one day, today.
  UsageStats zero = get_usage_stats({}, 0);
  EXPECT_EQ(zero.days, 0u);
  ASSERT_EQ(zero.per_day.size(), 1u);
  EXPECT_EQ(zero.per_day[0].date, "2026-01-03");
  EXPECT_EQ(get_usage_stats({}, 7).per_day.size(), 7u);
  // The series is capped at kMaxWindowDays while `days` still echoes the request; without the cap
  // this call would build four billion elements.
  UsageStats huge = get_usage_stats({}, 4'000'000'000u);
  EXPECT_EQ(huge.days, 4'000'000'000u);
  EXPECT_EQ(huge.per_day.size(), kMaxWindowDays);
}

// A streak may end yesterday, so {1, 2} gives 2, but {2, 3} has already lapsed and gives 0. In the
// fourth case the failed day does not bridge the gap, leaving only today.
TEST_F(UsageSummaryTest, Streaks) {
  struct Case {
    std::vector<int> days_ago;
    std::vector<int> failed_days_ago;
    std::uint32_t streak;
  } cases[] = {
      {{0, 1}, {}, 2}, {{1, 2}, {}, 2}, {{2, 3}, {}, 0}, {{0, 2}, {1}, 1}, {{}, {}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets an emptied folder and, through ++n, a file name not used before in the loop,
    // so nothing remembered about an earlier file can be taken for this one.
    fs::remove_all(root() / "p");
    std::vector<chat::TelemetryEntry> entries;
    for (int d : c.days_ago) entries.push_back(entry(ts(d), "m", 1, 1));
    for (int d : c.failed_days_ago) entries.push_back(entry(ts(d), "m", 1, 1, false));
    day_file("p", "d" + std::to_string(++n) + ".jsonl", entries);
    EXPECT_EQ(get_usage_stats({}, 30).current_streak, c.streak) << n;
  }
}

TEST_F(UsageSummaryTest, ZeroTokensGiveZeroShares) {
  day_file("p", "d.jsonl", {entry(ts(0), "a", 0, 0), entry(ts(0), "b", 0, 0)});
  UsageStats s = get_usage_stats({}, 1);
  ASSERT_EQ(s.by_model.size(), 2u);
  // A share of a zero total would be 0 / 0; the expected result is 0, not NaN.
  for (const auto& m : s.by_model) EXPECT_EQ(m.share, 0);
  ASSERT_TRUE(s.favorite_model);
  // With the models tied, the favourite is still set and agrees with the first row of by_model.
  EXPECT_EQ(s.favorite_model->model, s.by_model[0].model);
}

}  // namespace
}  // namespace zorv::usage
