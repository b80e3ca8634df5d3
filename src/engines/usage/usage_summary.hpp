#pragma once
// The usage summary of one scope (calls, tokens, latency, success per model and the last
// failures) and the usage statistics of a period across the project scopes of the data root
// (totals, per-day series, a 364-day heat map, the current streak, model shares, renders).
// Both follow the cost queries' rules for dates, costs, model keys and success.
//
// Periods are at most kMaxWindowDays long (larger day counts are clamped; `days` in the result
// stays as given). Threads: any; no state of their own.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/spend_records.hpp"
#include "chat/usage_records.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::usage {

inline constexpr std::uint32_t kHeatmapDays = 364;
inline constexpr std::size_t kRecentErrors = 10;

struct TelemetrySummary {
  std::uint32_t total_calls = 0;
  std::uint64_t total_tokens_in = 0;
  std::uint64_t total_tokens_out = 0;
  std::uint64_t total_latency_ms = 0;
  double success_rate = 1;
  std::map<std::string, chat::ModelStats> by_model;  // by the model text as stored
  std::vector<chat::TelemetryEntry> recent_errors;   // newest first, at most 10
};

// Every entry of every file of the scope's telemetry folder, successful or not. Fails with the
// error of telemetry_dir.
[[nodiscard]] std::expected<TelemetrySummary, AppError> get_summary(std::string_view scope);

struct UsageStats {
  std::uint32_t days = 0;
  std::uint64_t tokens = 0;
  double cost = 0;
  std::uint64_t messages = 0;
  std::uint32_t active_days = 0;
  std::uint32_t current_streak = 0;
  std::optional<chat::UsageModel> favorite_model;
  std::vector<chat::UsageModel> by_model;  // most tokens first
  std::vector<chat::UsageDay> per_day;     // the window, oldest first
  std::vector<chat::UsageDay> heatmap;     // today and the 363 days before, oldest first
  std::uint64_t renders = 0;
  std::uint64_t images = 0;
};

// The successful entries and renders of the last `days` days (today alone for 0) in the
// telemetry folders of the data root's items. Never fails.
UsageStats get_usage_stats(std::span<const chat::EnginePricing> pricing, std::uint32_t days);

}  // namespace zorv::usage

template <>
struct zorv::json::Describe<zorv::usage::TelemetrySummary> {
  using T = zorv::usage::TelemetrySummary;
  static constexpr std::string_view name = "TelemetrySummary";
  static constexpr auto fields = ::zorv::json::field_table(
      field("total_calls", &T::total_calls), field("total_tokens_in", &T::total_tokens_in),
      field("total_tokens_out", &T::total_tokens_out),
      field("total_latency_ms", &T::total_latency_ms), field("success_rate", &T::success_rate),
      field("by_model", &T::by_model), field("recent_errors", &T::recent_errors));
};

template <>
struct zorv::json::Describe<zorv::usage::UsageStats> {
  using T = zorv::usage::UsageStats;
  static constexpr std::string_view name = "UsageStats";
  static constexpr auto fields = ::zorv::json::field_table(
      field("days", &T::days), field("tokens", &T::tokens), field("cost", &T::cost),
      field("messages", &T::messages), field("active_days", &T::active_days),
      field("current_streak", &T::current_streak), field("favorite_model", &T::favorite_model),
      field("by_model", &T::by_model), field("per_day", &T::per_day), field("heatmap", &T::heatmap),
      field("renders", &T::renders), field("images", &T::images));
};
