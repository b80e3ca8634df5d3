/*
 * Appends finished turns to one size-capped JSON-lines ledger and dropped turns to another, and
 * sums the first into overall and per-model totals. Recording a turn ends in record_turn_line_to,
 * which takes the ledger lock itself, while turn_usage_totals reads the file in a single pass
 * without that lock. The reason for a dropped turn is held by TurnDropGuard, whose destructor
 * writes the line unless the guard was disarmed.
 */
#include "usage/turn_ledger.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "usage/cost_queries.hpp"
#include "usage/internal/files.hpp"
#include "usage/render_spend.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

// Expects ascending input and picks the value at 1-based rank ceil(n * p). With 10 samples, p =
// 0.5 gives rank 5 (index 4) and p = 0.95 gives 9.5, rounded up to rank 10 (index 9). The rank is
// held within 1 to n, and no samples give no value.
std::optional<std::uint64_t> nearest_rank(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return std::nullopt;
  const std::size_t n = sorted.size();
  std::size_t k = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * p));
  k = std::min(k, n);
  return sorted[k == 0 ? 0 : k - 1];
}

}  // namespace

std::unique_lock<std::mutex> lock_usage_deltas() {
  static std::mutex mu;
  return std::unique_lock(mu);
}

std::expected<void, AppError> record_turn_line_to(const fs::path& path,
                                                  const chat::TurnLedgerLine& line) {
  // The mutex is not recursive, so a caller already holding lock_usage_deltas() must not call
  // this.
  auto lock = lock_usage_deltas();
  return fsutil::append_jsonl_capped(path, json::to_compact(line), kUsageDeltasCap,
                                     kUsageDeltasBackups);
}

std::expected<void, AppError> record_turn_delta_with_phases(const chat::TurnUsageDelta& delta,
                                                            const chat::TurnPhaseTimings& phases) {
  return record_turn_line_to(fsutil::data_root() / kUsageDeltasFile,
                             chat::TurnLedgerLine{delta, phases});
}

TurnUsageTotals turn_usage_totals(std::span<const chat::EnginePricing> pricing) {
  persist_pricing_snapshot(pricing);
  const PriceIndex prices(pricing);
  TurnUsageTotals out;
  struct Model {
    chat::TurnModelUsage usage;
    std::vector<std::uint64_t> ttft;
  };
  std::unordered_map<std::string, Model> models;
  auto text = internal::read_file(fsutil::data_root() / kUsageDeltasFile);
  std::size_t not_utf8 = 0;
  // A ledger that cannot be read leaves the turn sums at zero; the 30 day costs below are still
  // filled in.
  if (text) {
    internal::for_each_line(*text, [&](std::string_view raw) {
      if (!text::is_valid_utf8(raw)) {
        ++not_utf8;
        return;
      }
      auto line = json::from_text<chat::TurnLedgerLine>(raw);
      if (!line) return;
      const chat::TurnUsageDelta& d = line->delta;
      const double cost = priced_cost(d.cost, d.model, d.tokens_in, d.tokens_out, prices);
      out.turns += 1;
      out.tokens_in += d.tokens_in;
      out.tokens_out += d.tokens_out;
      out.latency_ms += d.latency_ms;
      out.rounds += d.rounds;
      out.tool_calls += d.tool_calls;
      out.cost += cost;
      Model& m = models[d.model];
      m.usage.model = d.model;
      m.usage.turns += 1;
      m.usage.tokens_in += d.tokens_in;
      m.usage.tokens_out += d.tokens_out;
      m.usage.rounds += d.rounds;
      m.usage.tool_calls += d.tool_calls;
      m.usage.cost += cost;
      // Turns without this timing still count in the sums but add no sample, so the percentiles
      // may rest on fewer values than usage.turns, and stay empty for a model with none.
      if (line->phases && line->phases->ttft_ms) m.ttft.push_back(*line->phases->ttft_ms);
    });
  }
  if (not_utf8 > 0) {
    internal::telemetry_log()->warn("skipped {} turn usage line(s) that are not UTF-8", not_utf8);
  }
  for (auto& [name, m] : models) {
    std::sort(m.ttft.begin(), m.ttft.end());
    m.usage.ttft_p50_ms = nearest_rank(m.ttft, 0.5);
    m.usage.ttft_p95_ms = nearest_rank(m.ttft, 0.95);
    out.by_model.push_back(std::move(m.usage));
  }
  // The map yields models in no set order. Names are unique here, so breaking ties by name makes
  // the result the same on each run: b with 500, a with 500 and c with 900 come out as c, a, b.
  std::sort(out.by_model.begin(), out.by_model.end(),
            [](const chat::TurnModelUsage& a, const chat::TurnModelUsage& b) {
              if (a.tokens_in != b.tokens_in) return a.tokens_in > b.tokens_in;
              return a.model < b.model;
            });
  // These costs come from rolling_cost_all, not from the lines summed above, so cost_30d and cost
  // need not agree.
  out.cost_30d_by_scope = rolling_cost_all(pricing, kBudgetWindowDays);
  for (const auto& row : out.cost_30d_by_scope) out.cost_30d += row.cost_30d;
  return out;
}

std::string_view dropped_turn_reason_name(DroppedTurnReason reason) {
  switch (reason) {
    case DroppedTurnReason::Abort: return "abort";
    case DroppedTurnReason::Error: return "error";
    case DroppedTurnReason::Budget: return "budget";
    case DroppedTurnReason::Gate: return "gate";
  }
  return "error";
}

// A 403 is the one client status treated as a gate; a 404, for instance, ends as Error. An abort
// is recognised by its message text, so rewording "stopped by user" where it is produced would
// turn aborts into errors.
DroppedTurnReason classify_dropped_turn(const AppError& error) {
  if (error.is<app_error::BudgetExceeded>()) return DroppedTurnReason::Budget;
  if (const auto* c = error.get<app_error::Client>(); c && c->status == 403) {
    return DroppedTurnReason::Gate;
  }
  if (const auto* s = error.get<app_error::Stream>();
      s && s->text.find("stopped by user") != std::string::npos) {
    return DroppedTurnReason::Abort;
  }
  return DroppedTurnReason::Error;
}

TurnDropGuard::~TurnDropGuard() {
  if (!reason_) return;
  try {
    // Declared outside the inner block so that the account write stays open until the append below
    // is done.
    std::optional<account_boundary::AccountWrite> write;
    if (generation_) {
      auto opened = account_boundary::begin_write(*generation_);
      // Without an account write for this generation, nothing is recorded.
      if (!opened) return;
      write.emplace(std::move(*opened));
    }
    nlohmann::json line = {{"reason", std::string(dropped_turn_reason_name(*reason_))},
                           {"timestamp", timefmt::rfc3339(clock().now_utc())}};
    auto appended = fsutil::append_jsonl_capped(fsutil::data_root() / kDroppedTurnsFile,
                                                json::dump_compact(line), kDroppedTurnsCap,
                                                kDroppedTurnsBackups);
    if (!appended) internal::telemetry_log()->warn("dropped-turn counter could not be saved");
  } catch (...) {
    // A destructor must not throw; only allocation can fail here.
  }
}

}  // namespace zorv::usage
