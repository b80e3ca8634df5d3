/*
 * Appends render entries to monthly files per project, sums them back per engine, and stores the
 * price list as a snapshot. Writer and reader both get the folder from renders_dir, so the project
 * id is checked before any path is used. The sum is recomputed from the files on every call, and
 * images without a cost are tallied apart so that an estimate can be applied once all files are
 * read.
 */
#include "usage/render_spend.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "usage/internal/files.hpp"
#include "usage/scope_telemetry.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

// Adds in 64 bits and stops at the 32-bit maximum instead of wrapping: 4294967290 + 10 gives
// 4294967295.
std::uint32_t add_u32(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

// Keeps the unpriced image count beside the result record, since the estimate needs the group's
// final count.
struct EngineGroup {
  chat::RenderEngineSpend spend;
  std::uint64_t unpriced_images = 0;
};

}  // namespace

std::expected<fs::path, AppError> renders_dir(std::string_view project_id) {
  if (auto ok = fsutil::safe_segment(project_id); !ok)
    return std::unexpected(std::move(ok.error()));
  return fsutil::data_root() / std::string(project_id) / kTelemetryDirName / "renders";
}

std::expected<void, AppError> log_render(std::string_view project_id,
                                         const chat::RenderSpendEntry& entry) {
  auto dir = renders_dir(project_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = internal::ensure_dir(*dir); !made) return made;
  // "%Y-%m" is the first 7 characters of the UTC date.
  const std::string month = timefmt::date_ymd(clock().now_utc()).substr(0, 7);
  return fsutil::append_jsonl(*dir / (month + ".jsonl"), json::to_compact(entry));
}

RenderSpend project_render_spend(std::string_view project_id, bool estimate,
                                 double cost_per_image) {
  RenderSpend out;
  // A zero, negative or NaN price switches the estimate off, which leaves the estimated fields
  // unset rather than 0.
  estimate = estimate && cost_per_image > 0;
  auto dir = renders_dir(project_id);
  if (!dir) return out;
  std::vector<EngineGroup> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  std::uint64_t unpriced_images = 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // A missing folder sets `ec` at construction, so the loop is skipped and the zeros stand. An
  // error while advancing ends the loop and keeps what was summed so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto text = internal::read_file(it->path());
    if (!text) continue;
    internal::for_each_line(*text, [&](std::string_view line) {
      if (!text::is_valid_utf8(line)) return;
      auto e = json::from_text<chat::RenderSpendEntry>(line);
      if (!e || !e->success) return;
      // The map stores an index because push_back may move the groups. groups.size() is taken
      // before the push, so for a new engine it is the slot about to be filled.
      auto [g, added] = group_of.try_emplace(e->engine, groups.size());
      if (added) groups.push_back(EngineGroup{chat::RenderEngineSpend{e->engine}});
      EngineGroup& group = groups[g->second];
      out.renders = add_u32(out.renders, 1);
      out.images = add_u32(out.images, e->images);
      group.spend.renders = add_u32(group.spend.renders, 1);
      group.spend.images = add_u32(group.spend.images, e->images);
      // A recorded cost of 0 counts as priced; only an absent cost makes the render unpriced.
      if (e->cost) {
        out.known_cost += *e->cost;
        group.spend.cost = group.spend.cost.value_or(0) + *e->cost;
      } else {
        out.unpriced_renders = add_u32(out.unpriced_renders, 1);
        unpriced_images += e->images;
        group.unpriced_images += e->images;
      }
    });
  }
  for (auto& g : groups) {
    if (estimate && g.unpriced_images > 0) {
      // At 0.04 per image, unpriced entries of 2 and 3 images give 0.04 * 5 = 0.20. The estimate
      // stays separate from `cost` and does not affect the order below.
      g.spend.estimated = cost_per_image * static_cast<double>(g.unpriced_images);
    }
    out.by_engine.push_back(std::move(g.spend));
  }
  // An engine without a cost ranks as 0: with costs 1.5, none (7 renders) and 0 (3 renders), that
  // is the resulting order. Full ties keep the order in which the engines were first read.
  std::stable_sort(out.by_engine.begin(), out.by_engine.end(),
                   [](const chat::RenderEngineSpend& a, const chat::RenderEngineSpend& b) {
                     const double ca = a.cost.value_or(0), cb = b.cost.value_or(0);
                     if (ca != cb) return ca > cb;
                     return a.renders > b.renders;
                   });
  if (estimate && unpriced_images > 0) {
    out.estimated_cost = cost_per_image * static_cast<double>(unpriced_images);
  }
  return out;
}

void persist_pricing_snapshot(std::span<const chat::EnginePricing> pricing) {
  // Returning here keeps the last saved list from being overwritten by an empty one.
  if (pricing.empty()) return;
  std::vector<chat::EnginePricing> list(pricing.begin(), pricing.end());
  (void)fsutil::write_atomic(fsutil::data_root() / kPricingSnapshotFile, json::to_compact(list));
}

std::vector<chat::EnginePricing> load_pricing_snapshot() {
  auto text = internal::read_file(fsutil::data_root() / kPricingSnapshotFile);
  if (!text) return {};
  auto list = json::from_text<std::vector<chat::EnginePricing>>(*text);
  return list ? std::move(*list) : std::vector<chat::EnginePricing>{};
}

}  // namespace zorv::usage
