// Cost queries: dates and windows across day, month and year ends, the cost of an entry, the
// model key, the folders each query reads, and the window totals the budget check uses.
#include "usage/cost_queries.hpp"

#include <random>

#include "store/fsutil.hpp"
#include "usage/render_spend.hpp"
#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using test::entry;
using test::lines_of;
using test::price;
using test::write_text;

// Checks how telemetry entries turn into costs. The rule tests take the pure steps alone: the date
// from a timestamp, the price of an entry, the model key. The fixture then writes day files below
// a scope's .telemetry folder and asks for rolling, session and organisation costs, where date,
// success and scope decide which entries count. The last tests hold the window totals to sums
// worked out by hand or in a plain loop, while files change between queries and with folder
// watches on and off.
class CostQueriesTest : public test::UsageTest {
 protected:
  void day_file(std::string_view scope_dir, std::string_view date,
                const std::vector<chat::TelemetryEntry>& entries) {
    // The entries are added to the end of the file, so repeated calls build up one log. The date
    // just names the file; nothing ties it to the timestamps inside.
    write_text(root() / scope_dir / ".telemetry" / (std::string(date) + ".jsonl"),
               lines_of(entries), true);
  }
};

TEST(CostRules, EntryDates) {
  using std::chrono::year_month_day;
  // The first ten bytes have to form a real calendar date, and the cut may not split a character.
  // In 2026-03-07 followed by a combining accent the accent starts at byte eleven, so the date
  // stands; 2023-02-29 fails because 2023 is not a leap year.
  struct Case {
    std::string ts;
    std::optional<std::string> day;
  } cases[] = {
      {"2026-03-07T12:00:00+00:00", "2026-03-07"},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-3-07T12", std::nullopt},
      {"2026-03-0", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-03-07\xcc\x81", "2026-03-07"},
      {"2026-03-0\xc3\xa9", std::nullopt},  // the 10th byte does not end a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    auto d = entry_date(c.ts);
    ASSERT_EQ(d.has_value(), c.day.has_value());
    if (d) {
      EXPECT_EQ(day_text(*d), *c.day);
    }
  }
}

TEST(CostRules, PricesAndModelKeys) {
  // 1000 times 0.000001 plus 500 times 0.000002 is 0.002; had the second row for m been used, the
  // cost would be 1500.
  std::vector<chat::EnginePricing> rows = {price("m", 0.000001, 0.000002), price("m", 1, 1),
                                           price("x:online", 0.5, 0.5)};
  PriceIndex prices(rows);
  // ":online" falls back to the plain id; the first row of an id wins.
  EXPECT_NEAR(entry_cost(entry("t", "m:online", 1000, 500), prices), 0.002, 1e-15);
  EXPECT_DOUBLE_EQ(entry_cost(entry("t", "x:online", 2, 0), prices), 1.0);
  EXPECT_EQ(entry_cost(entry("t", "other", 1000, 500), prices), 0);
  // A recorded cost of 0 differs from no recorded cost and is not replaced by the price.
  EXPECT_EQ(entry_cost(entry("t", "m", 1000, 500, true, 0.0), prices), 0);  // its own cost
  EXPECT_EQ(entry_cost(entry("t", "m", 1000, 500), PriceIndex({})), 0);
  EXPECT_EQ(model_key("m:online"), "m");
  EXPECT_EQ(model_key(":online"), "");
  EXPECT_EQ(model_key("online"), "online");
}

// The window of N days ends today and starts N - 1 days before, across month, year and leap
// days; 0 days is today alone.
TEST_F(CostQueriesTest, WindowsAcrossCalendarEnds) {
  // From 10 January, 29 days back is 12 December: 9 days to 1 January and 20 more. A huge count is
  // cut to kMaxWindowDays.
  struct Case {
    std::string now;
    std::uint32_t days;
    std::string first;
  } cases[] = {
      {"2026-01-10T00:00:00Z", 30, "2025-12-12"},
      {"2026-01-10T23:59:59.999Z", 30, "2025-12-12"},
      {"2024-03-01T08:00:00Z", 2, "2024-02-29"},
      {"2026-03-01T08:00:00Z", 2, "2026-02-28"},
      {"2026-03-07T12:00:00Z", 0, "2026-03-07"},
      {"2026-03-07T12:00:00Z", 1, "2026-03-07"},
      {"2026-03-07T12:00:00Z", 4'000'000'000u,
       day_text(Day(std::chrono::year(2026) / 3 / 7) - std::chrono::days(kMaxWindowDays - 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now + " " + std::to_string(c.days));
    set_now(c.now);
    DateWindow w = window_of(c.days);
    EXPECT_EQ(day_text(w.first), c.first);
    EXPECT_EQ(w.last, today_utc());
  }
}

TEST_F(CostQueriesTest, RollingCostCountsTodayAnd29DaysBack) {
  set_now("2026-01-10T06:00:00Z");
  // The costs are distinct powers of two apart from the 100, so a sum names the entries in it: 15
  // is 1, 2, 4 and 8. The 16 failed, the 32 is dated tomorrow and the 64 has no date.
  day_file("p1", "2025-12-11", {entry("2025-12-11T23:59:59+00:00", "m", 0, 0, true, 100)});
  day_file("p1", "2025-12-12", {entry("2025-12-12T00:00:00+00:00", "m", 0, 0, true, 1)});
  day_file("p1", "2025-12-31", {entry("2025-12-31T23:59:59+00:00", "m", 0, 0, true, 2)});
  // The date comes from the timestamp, not from the file name.
  day_file("p1", "2026-01-10",
           {entry("2026-01-09T23:59:59.9+00:00", "m", 0, 0, true, 4),
            entry("2026-01-10T00:00:00+00:00", "m", 0, 0, true, 8),
            entry("2026-01-10T01:00:00+00:00", "m", 0, 0, false, 16),
            entry("2026-01-11T00:00:00+00:00", "m", 0, 0, true, 32),
            entry("garbage", "m", 0, 0, true, 64)});
  auto cost = rolling_cost_for_scope({}, "p1", 30);
  ASSERT_TRUE(cost);
  EXPECT_DOUBLE_EQ(*cost, 1 + 2 + 4 + 8);
  EXPECT_DOUBLE_EQ(*rolling_cost_for_scope({}, "p1", 1), 8);
  // An unknown client is an error and not a cost of 0.
  EXPECT_EQ(rolling_cost_for_scope({}, "client:nobody", 30).error().message(),
            "request rejected (404): Client nobody not found");
  // The next day the oldest day leaves the window.
  set_now("2026-01-11T00:00:00Z");
  // No file was written in between: the 1 of 12 December drops out and the 32, until now in the
  // future, comes in.
  EXPECT_DOUBLE_EQ(*rolling_cost_for_scope({}, "p1", 30), 2 + 4 + 8 + 32);
}

TEST_F(CostQueriesTest, RollingCostAllListsScopesWithUse) {
  std::vector<chat::EnginePricing> prices = {price("m", 0.001, 0.002)};
  // A scope is listed for a successful entry inside the window, even one that cost 0. p-failed and
  // p-old have none, so four of the six scopes remain.
  day_file("p-free", "2026-03-07", {entry("2026-03-07T01:00:00+00:00", "m", 0, 0, true, 0)});
  day_file("p-failed", "2026-03-07", {entry("2026-03-07T01:00:00+00:00", "m", 9, 9, false)});
  day_file("p-old", "2026-01-01", {entry("2026-01-01T01:00:00+00:00", "m", 9, 9)});
  day_file("p-priced", "2026-03-07", {entry("2026-03-07T01:00:00+00:00", "m:online", 1000, 0)});
  day_file("clients/b", "2026-03-06", {entry("2026-03-06T01:00:00+00:00", "x", 0, 0, true, 0.5)});
  day_file("home", "2026-03-07", {entry("2026-03-07T01:00:00+00:00", "x", 0, 0, true, 0.5)});
  auto rows = rolling_cost_all(prices, 30);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].scope_id, "p-priced");
  EXPECT_DOUBLE_EQ(rows[0].cost_30d, 1.0);
  EXPECT_EQ(rows[1].scope_id, "client:b");  // equal costs: by scope id
  EXPECT_EQ(rows[2].scope_id, "home");
  EXPECT_EQ(rows[3].scope_id, "p-free");
  EXPECT_EQ(rows[3].cost_30d, 0);
}

// The first query of a process reads many folders on several threads: each scope is still counted
// once, with its own cost.
TEST_F(CostQueriesTest, RollingCostAllOverManyScopesCountsEachOnce) {
  // Scope i costs i + 1 on each of three days, so the totals are distinct and the order is fixed:
  // p149 comes first with 450 and p0 last with 3.
  constexpr int kScopes = 150;
  for (int i = 0; i < kScopes; ++i) {
    for (const char* day : {"2026-03-05", "2026-03-06", "2026-03-07"})
      day_file("p" + std::to_string(i), day,
               {entry(std::string(day) + "T01:00:00+00:00", "m", 0, 0, true, i + 1)});
  }
  // The second pass asks again with nothing changed, so results kept from the first must neither
  // double nor drop a scope.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "cold" : "warm");
    const auto rows = rolling_cost_all({}, 30);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kScopes));
    for (std::size_t n = 0; n < rows.size(); ++n) {
      const int i = kScopes - 1 - static_cast<int>(n);  // costliest first
      EXPECT_EQ(rows[n].scope_id, "p" + std::to_string(i));
      EXPECT_DOUBLE_EQ(rows[n].cost_30d, 3.0 * (i + 1));
    }
  }
}

TEST_F(CostQueriesTest, SessionCostFoldersAndFilters) {
  fs::create_directories(root() / "clients" / "t1");
  // The entry stamped "short" has no date: it counts for the session but not for today, and the
  // failed 1000 counts for neither. Without a filter the session is 1 + 2 + 4 + 8 + 16 = 31 and
  // today is 1 + 16 = 17.
  day_file("p1", "2026-03-07",
           {entry("2026-03-07T01:00:00+00:00", "m", 0, 0, true, 1),
            entry("2026-03-06T01:00:00+00:00", "m:online", 0, 0, true, 2),
            entry("short", "m", 0, 0, true, 4),
            entry("2026-03-07T02:00:00+00:00", "m", 0, 0, false, 1000)});
  day_file("p2", "2026-03-01", {entry("2026-03-01T01:00:00+00:00", "n", 0, 0, true, 8)});
  day_file("clients/t1", "2026-03-07", {entry("2026-03-07T01:00:00+00:00", "n", 0, 0, true, 16)});
  struct Case {
    // The prefixes client: and talent: both lead to the clients folder. A prefix without an id, or
    // an id without its prefix, matches nothing and does not fall back to all scopes.
    std::optional<std::string> filter;
    double session;
    double today;
  } cases[] = {
      {std::nullopt, 31, 17}, {"p1", 7, 1},      {"p2", 8, 0}, {"talent:t1", 16, 16},
      {"client:t1", 16, 16},  {"client:", 0, 0}, {"t1", 0, 0}, {"nothing", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(none)"));
    SessionCost s =
        get_session_cost({}, c.filter ? std::optional<std::string_view>(*c.filter) : std::nullopt);
    EXPECT_DOUBLE_EQ(s.session, c.session);
    EXPECT_DOUBLE_EQ(s.today, c.today);
  }
  SessionCost p1 = get_session_cost({}, std::string_view("p1"));
  ASSERT_EQ(p1.by_engine.size(), 1u);  // m and m:online are one model
  EXPECT_EQ(p1.by_engine[0].engine, "m");
  EXPECT_EQ(p1.by_engine[0].calls, 3u);
  EXPECT_EQ(json::to_compact(p1.by_engine[0]), R"({"engine":"m","cost":7.0,"calls":3})");
}

TEST_F(CostQueriesTest, SessionCostSavesNonEmptyPrices) {
  get_session_cost({}, std::nullopt);
  EXPECT_FALSE(fs::exists(root() / kPricingSnapshotFile));
  std::vector<chat::EnginePricing> prices = {price("m", 1, 2)};
  get_session_cost(prices, std::nullopt);
  // The prices of the second call are stored under the data root and read back equal; the call
  // before it, without prices, left no file.
  EXPECT_EQ(load_pricing_snapshot(), prices);
}

TEST_F(CostQueriesTest, OrgUsage) {
  // Project a has one free call, so it is missing from by_project but still adds to the calls of
  // m, which makes 2. Project c has no telemetry at all and counts in project_count alone.
  day_file("a", "2026-03-07", {entry("2026-03-07T01:00:00+00:00", "m", 0, 0, true, 0)});
  day_file("b", "2026-03-07",
           {entry("2026-03-07T01:00:00+00:00", "m", 0, 0, true, 3),
            entry("2026-03-01T01:00:00+00:00", "n", 0, 0, true, 1)});
  std::string asked;
  set_neighbours(
      {.list_projects =
           [&](const std::string& org) -> std::expected<std::vector<types::ProjectCard>, AppError> {
        asked = org;
        std::vector<types::ProjectCard> cards(3);
        cards[0].id = "a", cards[0].title = "A";
        cards[1].id = "b", cards[1].title = "B";
        cards[2].id = "c", cards[2].title = "C";
        return cards;
      }});
  auto usage = get_org_usage({}, "org1");
  ASSERT_TRUE(usage);
  EXPECT_EQ(asked, "org1");
  EXPECT_EQ(usage->project_count, 3u);
  ASSERT_EQ(usage->by_project.size(), 1u);
  EXPECT_EQ(json::to_compact(usage->by_project[0]),
            R"({"project_id":"b","title":"B","session":4.0,"today":3.0})");
  EXPECT_DOUBLE_EQ(usage->session, 4);
  EXPECT_DOUBLE_EQ(usage->today, 3);
  ASSERT_EQ(usage->by_engine.size(), 2u);
  EXPECT_EQ(usage->by_engine[0].engine, "m");
  EXPECT_EQ(usage->by_engine[0].calls, 2u);

  set_neighbours(
      {.list_projects =
           [](const std::string&) -> std::expected<std::vector<types::ProjectCard>, AppError> {
        return std::unexpected(AppError::config("registry unreadable"));
      }});
  // A failed project list comes through with its own message instead of a usage of zero.
  EXPECT_EQ(get_org_usage({}, "org1").error().message(), "registry unreadable");
}

// The window totals must match a plain sum over every entry, whatever was written since the last
// query and by whom: appends through log_entry, plain appends by another writer, new, removed
// and renamed files, a day file that is a link; with and without folder watches.
class WindowFreshness : public CostQueriesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowFreshness, TotalsFollowEveryChange) {
  internal::set_watches_enabled_for_testing(GetParam());
  const fs::path dir = telemetry("p");
  std::vector<chat::EnginePricing> prices = {price("m", 0.5, 0.25)};
  auto total = [&] {
    return sum_dir_window(dir, prices, today_utc() - std::chrono::days(29), today_utc());
  };
  day_file("p", "2026-03-06", {entry("2026-03-06T01:00:00+00:00", "m", 2, 4)});
  EXPECT_EQ(total().count, 1u);
  EXPECT_DOUBLE_EQ(total().cost, 2.0);

  ASSERT_TRUE(log_entry("p", entry("2026-03-07T01:00:00+00:00", "m", 0, 0, true, 10)));
  EXPECT_EQ(total().count, 2u);
  ASSERT_TRUE(log_entry("p", entry("2026-03-07T02:00:00+00:00", "m", 0, 0, true, 10)));
  EXPECT_DOUBLE_EQ(total().cost, 22.0);

  // Another writer appends to an existing file: the folder's entry list is unchanged.
  write_text(dir / "2026-03-06.jsonl",
             lines_of({entry("2026-03-06T02:00:00+00:00", "m", 0, 0, true, 100)}), true);
  EXPECT_DOUBLE_EQ(total().cost, 122.0);
  // A new file, a removed file, a renamed file.
  write_text(dir / "extra.jsonl",
             lines_of({entry("2026-03-05T02:00:00+00:00", "m", 0, 0, true, 1000)}));
  EXPECT_DOUBLE_EQ(total().cost, 1122.0);
  fs::rename(dir / "extra.jsonl", dir / "moved.jsonl");
  // Same content under a new name: it must be neither lost nor counted twice.
  EXPECT_DOUBLE_EQ(total().cost, 1122.0);
  fs::remove(dir / "2026-03-06.jsonl");
  // The removed file held 2 and 100, so 1122 falls to 1020.
  EXPECT_DOUBLE_EQ(total().cost, 1020.0);
  // A day file that is a link: writes through its target are seen too.
  write_text(root() / "elsewhere" / "t.jsonl",
             lines_of({entry("2026-03-07T03:00:00+00:00", "m", 0, 0, true, 5)}));
  fs::create_symlink(root() / "elsewhere" / "t.jsonl", dir / "link.jsonl");
  EXPECT_DOUBLE_EQ(total().cost, 1025.0);
  // The write changes neither the link nor the folder dir, just the file the link points to, so a
  // check of the folder alone would miss it.
  write_text(root() / "elsewhere" / "t.jsonl",
             lines_of({entry("2026-03-07T04:00:00+00:00", "m", 0, 0, true, 5)}), true);
  EXPECT_DOUBLE_EQ(total().cost, 1030.0);
  // Two logged entries, one in the moved file and two behind the link.
  EXPECT_EQ(total().count, 5u);
}

INSTANTIATE_TEST_SUITE_P(Watches, WindowFreshness, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "FileByFile"; });

// Random logs over two years, summed for random windows, against a plain sum.
TEST_F(CostQueriesTest, WindowTotalsMatchAPlainSum) {
  std::mt19937 rng(7);
  const std::vector<std::string> models = {"a", "b", "b:online", "c"};
  std::vector<chat::EnginePricing> prices = {price("a", 0.001, 0.002), price("b", 0.003, 0.004)};
  std::vector<chat::TelemetryEntry> all;
  const Day start = Day(std::chrono::year(2024) / 12 / 1);
  // Steps of one to three days leave gaps, so windows can also begin and end on days without a
  // file.
  for (int d = 0; d < 500; d += 1 + static_cast<int>(rng() % 3)) {
    std::vector<chat::TelemetryEntry> day;
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
      const std::string ts = day_text(start + std::chrono::days(d)) + "T10:00:00+00:00";
      std::optional<double> cost;
      // Eighths are exact in binary, so recorded costs bring no rounding of their own.
      if (rng() % 3 == 0) cost = static_cast<double>(rng() % 100) / 8;
      day.push_back(entry(ts, models[rng() % models.size()], rng() % 5000, rng() % 5000,
                          rng() % 5 != 0, cost));
    }
    all.insert(all.end(), day.begin(), day.end());
    day_file("p", day_text(start + std::chrono::days(d)), day);
  }
  const PriceIndex index(prices);
  for (int i = 0; i < 40; ++i) {
    const Day first = start + std::chrono::days(rng() % 520);
    const Day last = first + std::chrono::days(rng() % 60);
    std::uint64_t count = 0;
    double cost = 0;
    for (const auto& e : all) {
      auto d = entry_date(e.timestamp);
      if (!e.success || !d || *d < first || *d > last) continue;
      ++count;
      cost += entry_cost(e, index);
    }
    WindowSum w = sum_dir_window(telemetry("p"), prices, first, last);
    EXPECT_EQ(w.count, count);
    // The two sums may add in a different order, so rounding can differ; the tolerance grows with
    // the cost, while the count has to match exactly.
    EXPECT_NEAR(w.cost, cost, 1e-9 * (1 + cost));
  }
}

}  // namespace
}  // namespace zorv::usage
