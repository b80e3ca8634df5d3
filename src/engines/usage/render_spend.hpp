#pragma once
// The render spend ledger and the pricing snapshot. Every finished render attempt is logged as
// one RenderSpendEntry line in the project's monthly file "<%Y-%m>.jsonl" (UTC) of
// <data root>/<project id>/.telemetry/renders (uncapped); project_render_spend sums a project's
// files per engine. "pricing-cache.json" under the data root holds the last non-empty price
// list a usage query was given, for the budget check before each agent turn.
//
// Project ids must be a single safe path segment; others are refused (log_render) or read as a
// project without renders (project_render_spend).
// Threads: any. A render line is appended through fsutil::append_jsonl, which starts it on a line
// of its own after a line torn by a crash; the snapshot is replaced atomically, so readers see a
// whole list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chat/spend_records.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::usage {

inline constexpr std::string_view kPricingSnapshotFile = "pricing-cache.json";

// <data root>/<project id>/.telemetry/renders; not created. Fails with the name check's error.
[[nodiscard]] std::expected<std::filesystem::path, AppError> renders_dir(
    std::string_view project_id);

// Appends the entry to the current UTC month's file, creating the folder when missing.
// Failure: the name check's error or AppError Io. Render paths drop the error.
[[nodiscard]] std::expected<void, AppError> log_render(std::string_view project_id,
                                                       const chat::RenderSpendEntry& entry);

struct RenderSpend {
  std::uint32_t renders = 0;  // successful renders
  std::uint32_t images = 0;
  double known_cost = 0;
  std::optional<double> estimated_cost;
  std::uint32_t unpriced_renders = 0;
  std::vector<chat::RenderEngineSpend> by_engine;  // highest cost first, then most renders
};

// Sums every readable line of every file of the project's renders folder; failed renders count
// nowhere. With `estimate` on and a cost per image above 0, images without a cost are priced by
// it. Never fails.
RenderSpend project_render_spend(std::string_view project_id, bool estimate, double cost_per_image);

// Saves a non-empty list as the snapshot; an empty list writes nothing. Failures are dropped.
void persist_pricing_snapshot(std::span<const chat::EnginePricing> pricing);

// The snapshot as the budget check reads it: a missing, unreadable or unparsable file is an
// empty list.
std::vector<chat::EnginePricing> load_pricing_snapshot();

}  // namespace zorv::usage

template <>
struct zorv::json::Describe<zorv::usage::RenderSpend> {
  using T = zorv::usage::RenderSpend;
  static constexpr std::string_view name = "RenderSpend";
  static constexpr auto fields = ::zorv::json::field_table(
      field("renders", &T::renders), field("images", &T::images),
      field("known_cost", &T::known_cost), field("estimated_cost", &T::estimated_cost),
      field("unpriced_renders", &T::unpriced_renders), field("by_engine", &T::by_engine));
};
