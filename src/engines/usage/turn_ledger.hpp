#pragma once
// The turn ledgers under the data root: "usage-deltas.jsonl" gets one line per finished agent
// turn (its usage flattened, then its phase timings; 4 MiB, 2 rotated backups) and is summed
// per model by turn_usage_totals; "dropped-turns.jsonl" gets one {"reason","timestamp"} line per
// chat turn that ended without completing (1 MiB, 2 backups), written by TurnDropGuard.
//
// Threads: any. Usage lines are rendered and appended under lock_usage_deltas(), then the
// process-wide JSON-lines lock; the totals read without a lock (a line being appended at that
// moment is at worst skipped).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chat/spend_records.hpp"
#include "chat/usage_records.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::usage {

inline constexpr std::string_view kUsageDeltasFile = "usage-deltas.jsonl";
inline constexpr std::uint64_t kUsageDeltasCap = 4 * 1024 * 1024;
inline constexpr std::size_t kUsageDeltasBackups = 2;
inline constexpr std::string_view kDroppedTurnsFile = "dropped-turns.jsonl";
inline constexpr std::uint64_t kDroppedTurnsCap = 1024 * 1024;
inline constexpr std::size_t kDroppedTurnsBackups = 2;

// The process-wide usage-deltas lock, taken (lock order: this, then the JSON-lines lock).
std::unique_lock<std::mutex> lock_usage_deltas();

// Renders the line and appends it to `path` under the usage-deltas lock. Failure: AppError Io.
[[nodiscard]] std::expected<void, AppError> record_turn_line_to(const std::filesystem::path& path,
                                                                const chat::TurnLedgerLine& line);
// record_turn_line_to of "usage-deltas.jsonl" under the data root. The caller holds an
// account-scoped write for the turn's generation.
[[nodiscard]] std::expected<void, AppError> record_turn_delta_with_phases(
    const chat::TurnUsageDelta& delta, const chat::TurnPhaseTimings& phases);

struct TurnUsageTotals {
  std::uint64_t turns = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t latency_ms = 0;
  std::uint64_t rounds = 0;
  std::uint64_t tool_calls = 0;
  double cost = 0;
  std::vector<chat::TurnModelUsage> by_model;  // most prompt tokens first, then by name
  double cost_30d = 0;
  std::vector<chat::ScopeCost30d> cost_30d_by_scope;
};

// Sums the current "usage-deltas.jsonl" (rotated backups are not read); unusable lines are
// skipped. A non-empty `pricing` is first saved as the pricing snapshot and prices the lines
// without a cost of their own. Never fails.
TurnUsageTotals turn_usage_totals(std::span<const chat::EnginePricing> pricing);

enum class DroppedTurnReason { Abort, Error, Budget, Gate };

// "abort", "error", "budget", "gate".
std::string_view dropped_turn_reason_name(DroppedTurnReason reason);

// budget for an exhausted budget, gate for a request rejected with 403, abort for a stream
// stopped by the user, error for everything else.
DroppedTurnReason classify_dropped_turn(const AppError& error);

// Records a dropped chat turn when it is destroyed while armed. Created armed with "error"; the
// chat turn command changes the reason as the turn goes and disarms it when the turn completes.
// Bound to an account generation, it writes only under an account write for it (nothing once
// the account has changed). Not thread-safe: one owner.
class TurnDropGuard {
 public:
  TurnDropGuard() = default;
  explicit TurnDropGuard(std::uint64_t account_generation) : generation_(account_generation) {}
  TurnDropGuard(const TurnDropGuard&) = delete;
  TurnDropGuard& operator=(const TurnDropGuard&) = delete;
  ~TurnDropGuard();

  void set(DroppedTurnReason reason) { reason_ = reason; }
  void disarm() { reason_.reset(); }
  std::optional<DroppedTurnReason> reason() const { return reason_; }

 private:
  std::optional<DroppedTurnReason> reason_ = DroppedTurnReason::Error;
  std::optional<std::uint64_t> generation_;
};

}  // namespace zorv::usage

template <>
struct zorv::json::Describe<zorv::usage::TurnUsageTotals> {
  using T = zorv::usage::TurnUsageTotals;
  static constexpr std::string_view name = "TurnUsageTotals";
  static constexpr auto fields = ::zorv::json::field_table(
      field("turns", &T::turns), field("tokens_in", &T::tokens_in),
      field("tokens_out", &T::tokens_out), field("latency_ms", &T::latency_ms),
      field("rounds", &T::rounds), field("tool_calls", &T::tool_calls), field("cost", &T::cost),
      field("by_model", &T::by_model), field("cost_30d", &T::cost_30d),
      field("cost_30d_by_scope", &T::cost_30d_by_scope));
};
