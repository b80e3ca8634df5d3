/*
 * Compares rolling spend with the configured caps before a turn, and stores the turn's usage
 * afterwards if the account is still the same. The turn-level check picks the settings and hands
 * them to enforce_before_turn, which prices both scopes from one snapshot and stops at the first
 * cap reached.
 */
#include "orchestrator/budget.hpp"

#include <cmath>
#include <vector>

#include <spdlog/spdlog.h>

#include "chat/spend_records.hpp"
#include "core/log.hpp"
#include "store/account_boundary.hpp"
#include "usage/cost_queries.hpp"
#include "usage/render_spend.hpp"
#include "usage/turn_ledger.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::budget {
namespace {

// A NaN or infinite cap is treated as no cap. Zero is finite and does count: with 0 spent, 0 >= 0
// already refuses the turn.
std::optional<double> counting_cap(const std::optional<double>& cap) {
  if (cap && std::isfinite(*cap)) return *cap;
  return std::nullopt;
}

AppError budget_exceeded(std::string_view scope_kind, double used, double cap) {
  return AppError(app_error::BudgetExceeded{std::string(scope_kind), used, cap,
                                            usage::kBudgetWindowDays});
}

}  // namespace

std::expected<void, AppError> enforce_before_turn(const types::Settings& settings,
                                                  std::string_view scope_id) {
  const std::optional<double> workspace_cap = counting_cap(settings.budgets.workspace_usd_30d);
  const std::optional<double> project_cap = counting_cap(settings.budgets.project_usd_30d);
  if (!workspace_cap && !project_cap) return {};

  const std::vector<chat::EnginePricing> prices = usage::load_pricing_snapshot();
  if (workspace_cap) {
    // Sums the cost of all scopes. With a cap of 25, a total of 24.99 passes and 25.00 is refused.
    double used = 0;
    for (const chat::ScopeCost30d& row : usage::rolling_cost_all(prices, usage::kBudgetWindowDays))
      used += row.cost_30d;
    if (used >= *workspace_cap) return std::unexpected(budget_exceeded(kScopeWorkspace, used, *workspace_cap));
  }
  if (project_cap) {
    auto used = usage::rolling_cost_for_scope(prices, scope_id, usage::kBudgetWindowDays);
    // A failed cost query refuses the turn rather than counting as no spend.
    if (!used) return std::unexpected(std::move(used.error()));
    if (*used >= *project_cap) return std::unexpected(budget_exceeded(kScopeProject, *used, *project_cap));
  }
  return {};
}

}  // namespace zorv::budget

namespace zorv::orchestrator {

std::expected<void, AppError> enforce_turn_budget(const std::optional<std::string>& scope_id) {
  if (!scope_id) return {};
  auto settings = workspace::get_settings();
  // Unreadable settings fall back to the defaults instead of skipping the check.
  return budget::enforce_before_turn(settings ? *settings : types::default_settings(), *scope_id);
}

bool record_turn_delta_with_phases_guarded(const chat::TurnUsageDelta& delta,
                                           const chat::TurnPhaseTimings& phases,
                                           std::uint64_t generation) {
  // Stays in scope through the append below, so the row is written while the account write is
  // held.
  auto write = account_boundary::begin_write(generation);
  if (!write) {
    log::logger("zorv_lib::orchestrator")
        ->warn("a turn's usage row was dropped: the account changed while the turn ran");
    return false;
  }
  return usage::record_turn_delta_with_phases(delta, phases).has_value();
}

}  // namespace zorv::orchestrator
