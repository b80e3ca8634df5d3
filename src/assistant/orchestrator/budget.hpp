#pragma once
// The spend budget of agent turns: the check of the installation-wide and per-scope 30-day caps
// before a turn sends anything to a model, and the guarded append of the turn's usage line at
// its end.
//
// The checks only read files (the settings, "pricing-cache.json", the scopes' telemetry): they
// create nothing, not even the telemetry folder of a scope that has none (it costs 0), and take
// no lock of their own. Threads: any.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/usage_records.hpp"
#include "core/error.hpp"
#include "types/settings.hpp"

namespace zorv::budget {

inline constexpr std::string_view kScopeWorkspace = "workspace";
inline constexpr std::string_view kScopeProject = "project";

// Fails with BudgetExceeded when a counting cap (present and finite) is reached: first the
// installation-wide cap against the 30-day cost of every scope ("workspace"), then the project
// cap against the 30-day cost of `scope_id` ("project", whatever kind of scope it is). Both
// comparisons are at-or-above. The costs are priced with the cached price list (missing or
// unreadable: empty). The scope query's error (an id that is not a safe name, an unknown
// client or talent) is passed on. Without a counting cap nothing is read.
[[nodiscard]] std::expected<void, AppError> enforce_before_turn(const types::Settings& settings,
                                                                std::string_view scope_id);

}  // namespace zorv::budget

namespace zorv::orchestrator {

// The budget check of a turn: none without a scope id; else enforce_before_turn with the
// settings, or with the default settings (25-dollar cap) when they cannot be read.
[[nodiscard]] std::expected<void, AppError> enforce_turn_budget(
    const std::optional<std::string>& scope_id);

// Appends the turn's usage line inside an account-scoped write for `generation`. False, with
// nothing written, when the write is refused (an account transition, or the generation moved
// on) or the append fails.
bool record_turn_delta_with_phases_guarded(const chat::TurnUsageDelta& delta,
                                           const chat::TurnPhaseTimings& phases,
                                           std::uint64_t generation);

}  // namespace zorv::orchestrator
