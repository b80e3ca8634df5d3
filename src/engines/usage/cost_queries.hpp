#pragma once
// Cost queries over the chat-scope telemetry logs, and the rules every query over those logs
// shares: today and the window of N days (UTC dates), an entry's date (the first 10 bytes of its
// timestamp read as %Y-%m-%d), an entry's cost (its own cost, else its tokens priced by the price
// row of its model, or of the model without ":online", else 0), the model key (the model without
// ":online") and the success rule (failed entries count nowhere).
//
//   get_session_cost       every successful entry of the project and client folders, or of one
//                          scope, with its part of today and the cost per model key;
//   get_org_usage          the same per project of an organisation, summed;
//   rolling_cost_for_scope the cost of one scope's last N days (the budget check);
//   rolling_cost_all       the cost of every scope with use in the last N days (the budget check,
//                          the turn usage totals).
//
// Windows are at most kMaxWindowDays long: a larger day count is clamped.
// Threads: any; no state of their own (the entry cache and the window index take their locks).
// Side effects: telemetry_dir creates a missing telemetry folder; get_session_cost saves a
// non-empty price list as the pricing snapshot.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/spend_records.hpp"
#include "chat/usage_records.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::usage {

using Day = std::chrono::sys_days;

inline constexpr std::uint32_t kMaxWindowDays = 3660;
inline constexpr std::uint32_t kBudgetWindowDays = 30;

// The current UTC date.
Day today_utc();
// "%Y-%m-%d".
std::string day_text(Day day);

struct DateWindow {
  Day first;
  Day last;  // today
};
// Today and the days - 1 before it (today alone for 0), at most kMaxWindowDays days.
DateWindow window_of(std::uint32_t days);

// The date of a timestamp text: its first 10 bytes as "YYYY-MM-DD" (a real calendar date), or
// none when the text is shorter, the 10th byte does not end a character, or they do not read.
std::optional<Day> entry_date(std::string_view timestamp);

// The model without a trailing ":online" (only when the model is at least 7 bytes long).
std::string_view model_key(std::string_view model);

// Price rows by id, the first row of each id winning. Refers to the rows it was built from:
// they must outlive it.
class PriceIndex {
 public:
  explicit PriceIndex(std::span<const chat::EnginePricing> pricing);
  bool empty() const { return by_id_.empty(); }
  // The row whose id is the model, else the row of model_key(model) when that differs; or null.
  const chat::EnginePricing* find(std::string_view model) const;

 private:
  std::unordered_map<std::string_view, const chat::EnginePricing*> by_id_;
};

// `own` when present, else tokens_in x prompt price + tokens_out x completion price of the
// model's row, else 0.
double priced_cost(std::optional<double> own, std::string_view model, std::uint64_t tokens_in,
                   std::uint64_t tokens_out, const PriceIndex& prices);
double entry_cost(const chat::TelemetryEntry& entry, const PriceIndex& prices);

struct WindowSum {
  std::uint64_t count = 0;
  double cost = 0;
};

// The successful entries of the folder's files dated from `first` through `last`, and their
// cost. A folder that cannot be listed gives zeros.
WindowSum sum_dir_window(const std::filesystem::path& dir,
                         std::span<const chat::EnginePricing> pricing, Day first, Day last);

// The scope's cost over the window of `days`. Fails with the error of telemetry_dir.
[[nodiscard]] std::expected<double, AppError> rolling_cost_for_scope(
    std::span<const chat::EnginePricing> pricing, std::string_view scope, std::uint32_t days);

// One row per scope with at least one successful entry in the window: projects (and any other
// item of the data root but "home" and "clients") by name, clients and talents as "client:<id>",
// the home scope as "home"; most expensive first, then by scope id. Never fails.
std::vector<chat::ScopeCost30d> rolling_cost_all(std::span<const chat::EnginePricing> pricing,
                                                 std::uint32_t days);

struct SessionCost {
  double session = 0;
  double today = 0;
  std::vector<chat::EngineCost> by_engine;  // per model key, most expensive first
};

// Saves a non-empty price list as the pricing snapshot, then sums every successful entry of the
// telemetry folders of the data root's items and of the items of "clients"; `filter` narrows to
// one project id, or to one client or talent ("client:<id>", "talent:<id>"). Never fails.
SessionCost get_session_cost(std::span<const chat::EnginePricing> pricing,
                             std::optional<std::string_view> filter);

struct OrgUsage {
  double session = 0;
  double today = 0;
  std::uint32_t project_count = 0;
  std::vector<chat::EngineCost> by_engine;
  std::vector<chat::ProjectUsage> by_project;  // projects with use, highest session first
};

// get_session_cost for every project of the organisation, summed. Fails with the project list's
// error.
[[nodiscard]] std::expected<OrgUsage, AppError> get_org_usage(
    std::span<const chat::EnginePricing> pricing, std::string_view org_id);

}  // namespace zorv::usage

template <>
struct zorv::json::Describe<zorv::usage::SessionCost> {
  using T = zorv::usage::SessionCost;
  static constexpr std::string_view name = "SessionCost";
  static constexpr auto fields = ::zorv::json::field_table(
      field("session", &T::session), field("today", &T::today), field("by_engine", &T::by_engine));
};

template <>
struct zorv::json::Describe<zorv::usage::OrgUsage> {
  using T = zorv::usage::OrgUsage;
  static constexpr std::string_view name = "OrgUsage";
  static constexpr auto fields =
      ::zorv::json::field_table(field("session", &T::session), field("today", &T::today),
                      field("project_count", &T::project_count), field("by_engine", &T::by_engine),
                      field("by_project", &T::by_project));
};
