#pragma once
// The records of model usage: a chat scope's telemetry entry, a finished turn's usage and phase
// timings (stored together, flattened, as one turn ledger line), and the rows of the usage
// queries' results. Every field is always written, an absent optional as null, a non-finite
// float as null.
// Plain values; reading and writing are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zorv::chat {

struct TelemetryEntry {
  std::string timestamp;
  std::string model;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  std::uint64_t latency_ms = 0;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> step;  // the pipeline step ("brand_analysis"); none for chat turns
  std::optional<double> cost;
  bool operator==(const TelemetryEntry&) const = default;
};

struct TurnPhaseTimings {
  std::optional<std::uint64_t> ttft_ms;
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> assembly_ms;
  std::optional<std::uint64_t> tool_ms;
  std::optional<std::uint64_t> deliver_ms;
  bool operator==(const TurnPhaseTimings&) const = default;
};

// Read from an object only (it has no array form).
struct TurnUsageDelta {
  std::string timestamp;
  std::string model;
  std::uint32_t tokens_in = 0;   // a larger count is stored as 4294967295
  std::uint32_t tokens_out = 0;  // likewise
  std::uint64_t latency_ms = 0;
  std::uint32_t rounds = 0;
  std::uint32_t tool_calls = 0;
  std::optional<double> cost;
  bool operator==(const TurnUsageDelta&) const = default;
};

// One line of the turn usage ledger: the delta's keys at the top level, then "phases" when the
// turn has timings. Reading takes "phases" (missing or null: none) and reads the delta from the
// other keys, ignoring those it does not know.
struct TurnLedgerLine {
  TurnUsageDelta delta;
  std::optional<TurnPhaseTimings> phases;
  bool operator==(const TurnLedgerLine&) const = default;
};

// Written only (to the front end), as are the rows below.
struct ModelStats {
  std::uint32_t calls = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t avg_latency_ms = 0;
  double success_rate = 0;
};

struct TurnModelUsage {
  std::string model;
  std::uint64_t turns = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t rounds = 0;
  std::uint64_t tool_calls = 0;
  double cost = 0;
  std::optional<std::uint64_t> ttft_p50_ms;
  std::optional<std::uint64_t> ttft_p95_ms;
};

struct ScopeCost30d {
  std::string scope_id;
  double cost_30d = 0;
};

struct UsageDay {
  std::string date;  // "%Y-%m-%d"
  std::uint64_t tokens = 0;
  std::uint64_t messages = 0;
};

struct UsageModel {
  std::string model;
  std::uint64_t tokens = 0;
  double share = 0;
};

struct ProjectUsage {
  std::string project_id;
  std::string title;
  double session = 0;  // written before `today`
  double today = 0;
};

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::TelemetryEntry> {
  using T = zorv::chat::TelemetryEntry;
  static constexpr std::string_view name = "TelemetryEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("timestamp", &T::timestamp), field("model", &T::model),
      field("tokens_in", &T::tokens_in), field("tokens_out", &T::tokens_out),
      field("latency_ms", &T::latency_ms), field("success", &T::success),
      field("error", &T::error), field("step", &T::step), field("cost", &T::cost));
};

template <> struct zorv::json::Describe<zorv::chat::TurnPhaseTimings> {
  using T = zorv::chat::TurnPhaseTimings;
  static constexpr std::string_view name = "TurnPhaseTimings";
  static constexpr auto fields = ::zorv::json::field_table(
      field("ttft_ms", &T::ttft_ms, Default()), field("queue_ms", &T::queue_ms, Default()),
      field("assembly_ms", &T::assembly_ms, Default()), field("tool_ms", &T::tool_ms, Default()),
      field("deliver_ms", &T::deliver_ms, Default()));
};

template <> struct zorv::json::Describe<zorv::chat::TurnUsageDelta> {
  static void read_json(Reader& r, zorv::chat::TurnUsageDelta& out);
  static void write_json(Writer& w, const zorv::chat::TurnUsageDelta& v);
};

template <> struct zorv::json::Describe<zorv::chat::TurnLedgerLine> {
  static void read_json(Reader& r, zorv::chat::TurnLedgerLine& out);
  static void write_json(Writer& w, const zorv::chat::TurnLedgerLine& v);
};

template <> struct zorv::json::Describe<zorv::chat::ModelStats> {
  using T = zorv::chat::ModelStats;
  static constexpr std::string_view name = "ModelStats";
  static constexpr auto fields = ::zorv::json::field_table(
      field("calls", &T::calls), field("tokens_in", &T::tokens_in),
      field("tokens_out", &T::tokens_out), field("avg_latency_ms", &T::avg_latency_ms),
      field("success_rate", &T::success_rate));
};

template <> struct zorv::json::Describe<zorv::chat::TurnModelUsage> {
  using T = zorv::chat::TurnModelUsage;
  static constexpr std::string_view name = "TurnModelUsage";
  static constexpr auto fields = ::zorv::json::field_table(
      field("model", &T::model), field("turns", &T::turns), field("tokens_in", &T::tokens_in),
      field("tokens_out", &T::tokens_out), field("rounds", &T::rounds),
      field("tool_calls", &T::tool_calls), field("cost", &T::cost),
      field("ttft_p50_ms", &T::ttft_p50_ms), field("ttft_p95_ms", &T::ttft_p95_ms));
};

template <> struct zorv::json::Describe<zorv::chat::ScopeCost30d> {
  using T = zorv::chat::ScopeCost30d;
  static constexpr std::string_view name = "ScopeCost30d";
  static constexpr auto fields =
      ::zorv::json::field_table(field("scope_id", &T::scope_id), field("cost_30d", &T::cost_30d));
};

template <> struct zorv::json::Describe<zorv::chat::UsageDay> {
  using T = zorv::chat::UsageDay;
  static constexpr std::string_view name = "UsageDay";
  static constexpr auto fields = ::zorv::json::field_table(
      field("date", &T::date), field("tokens", &T::tokens), field("messages", &T::messages));
};

template <> struct zorv::json::Describe<zorv::chat::UsageModel> {
  using T = zorv::chat::UsageModel;
  static constexpr std::string_view name = "UsageModel";
  static constexpr auto fields = ::zorv::json::field_table(
      field("model", &T::model), field("tokens", &T::tokens), field("share", &T::share));
};

template <> struct zorv::json::Describe<zorv::chat::ProjectUsage> {
  using T = zorv::chat::ProjectUsage;
  static constexpr std::string_view name = "ProjectUsage";
  static constexpr auto fields =
      ::zorv::json::field_table(field("project_id", &T::project_id), field("title", &T::title),
                      field("session", &T::session), field("today", &T::today));
};
