// The spend budget of turns: the caps against the 30-day costs, what the check reads (and never
// creates), and the usage line written only under the turn's account generation.
#include "orchestrator/budget.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "types/settings.hpp"
#include "usage/usage_test_util.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::orchestrator {
namespace {

namespace fs = std::filesystem;
using usage::test::entry;
using usage::test::lines_of;
using usage::test::write_text;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class BudgetTest : public usage::test::UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    workspace::install_settings_services();
  }

  // One successful entry of `cost` dollars today (2026-03-07) in the scope folder.
  void spent(const fs::path& scope_dir, double cost) {
    write_text(scope_dir / ".telemetry" / "2026-03-07.jsonl",
               lines_of({entry("2026-03-07T01:00:00+00:00", "m/x", 0, 0, true, cost)}), true);
  }

  static types::Settings caps(std::optional<double> workspace, std::optional<double> project) {
    types::Settings s;
    s.budgets.workspace_usd_30d = workspace;
    s.budgets.project_usd_30d = project;
    return s;
  }

  // Everything under the data root but the cache root, which an isolated test root holds
  // inside it (the usage window index keeps its files there).
  std::set<fs::path> tree() const {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (e.path().lexically_relative(root()).begin()->string() != ".cache-root")
        out.insert(e.path());
    }
    return out;
  }
};

struct BudgetCase {
  const char* label;
  std::optional<double> workspace_cap;
  std::optional<double> project_cap;
  std::string scope;
  std::optional<std::string> blocked_kind;  // none: the turn starts
  double used = 0;
};

TEST_F(BudgetTest, CapsTable) {
  spent(root() / "p1", 3.0);
  spent(root() / "p2", 1.5);
  spent(root() / "home", 2.0);
  fs::create_directories(root() / "clients" / "c1");
  spent(root() / "clients" / "c1", 0.5);
  // Total 7.0; p1 3.0; home 2.0; c1 0.5.
  const BudgetCase cases[] = {
      {"under both caps", 25.0, 10.0, "p1", std::nullopt},
      {"total equal to the cap", 7.0, std::nullopt, "p1", "workspace", 7.0},
      {"total above the cap", 6.99, std::nullopt, "p2", "workspace", 7.0},
      {"both exceeded name the workspace", 1.0, 1.0, "p1", "workspace", 7.0},
      {"scope equal to the project cap", 25.0, 3.0, "p1", "project", 3.0},
      {"home checked with its own cost", std::nullopt, 2.0, "home", "project", 2.0},
      {"home under the project cap", std::nullopt, 2.01, "home", std::nullopt},
      {"client scope", std::nullopt, 0.5, "client:c1", "project", 0.5},
      {"infinite caps count as none", kInf, kInf, "p1", std::nullopt},
      {"not-a-number caps count as none", kNaN, kNaN, "p1", std::nullopt},
      {"a zero cap blocks with nothing spent", std::nullopt, 0.0, "p3", "project", 0.0},
      {"no caps", std::nullopt, std::nullopt, "p1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = budget::enforce_before_turn(caps(c.workspace_cap, c.project_cap), c.scope);
    ASSERT_EQ(r.has_value(), !c.blocked_kind.has_value()) << (r ? "" : r.error().message());
    if (!c.blocked_kind) continue;
    EXPECT_STREQ(r.error().kind(), "budget_exceeded");
    const auto* b = r.error().get<app_error::BudgetExceeded>();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->scope_kind, *c.blocked_kind);
    EXPECT_NEAR(b->used_usd, c.used, 1e-9);
    EXPECT_EQ(b->cap_usd, *(b->scope_kind == "workspace" ? c.workspace_cap : c.project_cap));
    EXPECT_EQ(b->window_days, 30u);
  }
}

TEST_F(BudgetTest, MessageAndNoScope) {
  spent(root() / "p1", 25.31);
  auto r = budget::enforce_before_turn(caps(25.0, std::nullopt), "p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "workspace budget exhausted: $25.31 of $25.00 used in the last 30 days");
  // A turn without a scope id is never checked, even far over the installation-wide cap.
  EXPECT_TRUE(enforce_turn_budget(std::nullopt));
  EXPECT_FALSE(enforce_turn_budget("p1"));  // no settings file: the default 25-dollar cap
}

TEST_F(BudgetTest, UnreadableSettingsApplyTheDefaultCap) {
  spent(root() / "p1", 24.0);
  types::Settings generous = caps(100.0, std::nullopt);
  ASSERT_TRUE(workspace::save_settings(generous));
  EXPECT_TRUE(enforce_turn_budget("p1"));
  spent(root() / "p1", 2.0);  // 26 in all
  EXPECT_TRUE(enforce_turn_budget("p1"));
  fs::remove(root() / "settings.json");
  fs::create_directories(root() / "settings.json");  // cannot be read as a file
  auto r = enforce_turn_budget("p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get<app_error::BudgetExceeded>()->cap_usd, 25.0);
}

TEST_F(BudgetTest, PricesComeFromTheCache) {
  // Tokens without a cost of their own are priced with the cached list only.
  write_text(root() / "p1" / ".telemetry" / "2026-03-07.jsonl",
             lines_of({entry("2026-03-07T01:00:00+00:00", "m/x", 1'000'000, 0)}));
  const types::Settings s = caps(5.0, std::nullopt);
  EXPECT_TRUE(budget::enforce_before_turn(s, "p1"));  // no cache: priced at 0

  write_text(root() / "pricing-cache.json", "[not json");
  EXPECT_TRUE(budget::enforce_before_turn(s, "p1"));

  const std::vector<chat::EnginePricing> prices = {usage::test::price("m/x", 0.00001, 0)};
  write_text(root() / "pricing-cache.json", json::to_compact(prices));
  auto r = budget::enforce_before_turn(s, "p1");
  ASSERT_FALSE(r);
  EXPECT_NEAR(r.error().get<app_error::BudgetExceeded>()->used_usd, 10.0, 1e-9);
}

TEST_F(BudgetTest, ReadsCreateNothing) {
  spent(root() / "p1", 1.0);
  const auto before = tree();
  // An id that names no project costs 0 and gets no folder; with no cap, nothing is asked of
  // the scope at all (a client that does not exist would fail the query).
  EXPECT_TRUE(budget::enforce_before_turn(caps(25.0, 10.0), "ghost-project"));
  EXPECT_TRUE(budget::enforce_before_turn(caps(25.0, 10.0), "home"));
  EXPECT_TRUE(budget::enforce_before_turn(caps(std::nullopt, std::nullopt), "client:ghost"));
  EXPECT_EQ(tree(), before);

  auto r = budget::enforce_before_turn(caps(std::nullopt, 10.0), "client:ghost");
  ASSERT_FALSE(r);
  EXPECT_STRNE(r.error().kind(), "budget_exceeded");
  auto bad = budget::enforce_before_turn(caps(std::nullopt, 10.0), "../p1");
  EXPECT_FALSE(bad);
  EXPECT_EQ(tree(), before);
}

TEST_F(BudgetTest, UsageLineOnlyUnderTheTurnsGeneration) {
  chat::TurnUsageDelta delta;
  delta.timestamp = "2026-03-07T12:00:00+00:00";
  delta.model = "m/x";
  delta.tokens_in = 10;
  chat::TurnPhaseTimings phases;
  phases.ttft_ms = 5;
  const fs::path ledger = root() / "usage-deltas.jsonl";

  const std::uint64_t turn_generation = account_boundary::generation();
  account_boundary::set_generation_for_testing(turn_generation + 1);  // the account moved on
  EXPECT_FALSE(record_turn_delta_with_phases_guarded(delta, phases, turn_generation));
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);

  EXPECT_TRUE(record_turn_delta_with_phases_guarded(delta, phases, turn_generation + 1));
  const std::string text = usage::test::read_text(ledger);
  EXPECT_NE(text.find("\"ttft_ms\":5"), std::string::npos) << text;
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  account_boundary::set_generation_for_testing(turn_generation);
}

}  // namespace
}  // namespace zorv::orchestrator
