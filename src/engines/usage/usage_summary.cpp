/*
 * Builds two reports from the telemetry files: get_summary totals one scope over its whole
 * history, and get_usage_stats gathers a day window, a heatmap and a streak from the .telemetry
 * folders of the data root's direct children. Both take day files through load_entries_cached, so
 * repeated reports reuse parsed lists. They differ on failed calls: the summary counts them and
 * lists some, while the stats skip them. Render logs are read directly and add only to the render
 * and image counts.
 */
#include "usage/usage_summary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "usage/cost_queries.hpp"
#include "usage/internal/files.hpp"
#include "usage/scope_telemetry.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;

struct DayCounts {
  std::uint64_t tokens = 0;
  std::uint64_t messages = 0;
};

bool summary_path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Uses the error code forms, so a missing or unreadable folder does not throw: the walk just ends,
// and the caller sees no items or fewer.
template <class F>
void summary_for_each_item(const fs::path& dir, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) f(it->path());
}

// Gives one row per day with both ends included, filling days without counts with zeros; day
// numbers 100 to 106 make 7 rows. The caller must pass a first day no later than the last, since
// the difference is cast to an unsigned size for reserve.
std::vector<chat::UsageDay> day_rows(Day first, Day last,
                                     const std::unordered_map<std::int64_t, DayCounts>& counts) {
  std::vector<chat::UsageDay> rows;
  rows.reserve(static_cast<std::size_t>((last - first).count() + 1));
  for (Day d = first; d <= last; d += days(1)) {
    auto it = counts.find(d.time_since_epoch().count());
    DayCounts c = it == counts.end() ? DayCounts{} : it->second;
    rows.push_back(chat::UsageDay{day_text(d), c.tokens, c.messages});
  }
  return rows;
}

}  // namespace

std::expected<TelemetrySummary, AppError> get_summary(std::string_view scope) {
  auto dir = telemetry_dir_to_read(scope);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<EntryList> files;
  // No filter is needed for subfolders such as renders, because the loader returns an empty list
  // for whatever is not a regular file.
  summary_for_each_item(*dir, [&](const fs::path& item) { files.push_back(load_entries_cached(item)); });

  TelemetrySummary out;
  std::uint64_t succeeded = 0;
  std::uint64_t calls = 0;
  struct Group {
    chat::ModelStats stats;
    std::uint64_t latency = 0;
    std::uint64_t succeeded = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& list : files) {
    for (const auto& e : *list) {
      ++calls;
      out.total_tokens_in += e.tokens_in;
      out.total_tokens_out += e.tokens_out;
      out.total_latency_ms += e.latency_ms;
      if (e.success) ++succeeded;
      Group& g = groups[e.model];
      ++g.stats.calls;
      g.stats.tokens_in += e.tokens_in;
      g.stats.tokens_out += e.tokens_out;
      g.latency += e.latency_ms;
      if (e.success) ++g.succeeded;
    }
  }
  out.total_calls = static_cast<std::uint32_t>(calls);
  // With no calls the rate is reported as 1.0, which also avoids dividing by zero.
  out.success_rate = calls == 0 ? 1.0 : static_cast<double>(succeeded) / static_cast<double>(calls);
  for (auto& [model, g] : groups) {
    // A group is created only when an entry is counted into it, so calls is at least 1 here.
    g.stats.avg_latency_ms = g.latency / g.stats.calls;
    g.stats.success_rate = static_cast<double>(g.succeeded) / static_cast<double>(g.stats.calls);
    out.by_model.emplace(model, g.stats);
  }
  for (auto f = files.rbegin(); f != files.rend() && out.recent_errors.size() < kRecentErrors;
       ++f) {
    for (auto e = (*f)->rbegin(); e != (*f)->rend(); ++e) {
      if (e->success) continue;
      out.recent_errors.push_back(*e);
      // Leaves only the current list; the size test of the outer loop then ends the walk.
      if (out.recent_errors.size() == kRecentErrors) break;
    }
  }
  return out;
}

UsageStats get_usage_stats(std::span<const chat::EnginePricing> pricing, std::uint32_t n) {
  const PriceIndex prices(pricing);
  const DateWindow window = window_of(n);
  const Day today = window.last;
  // Today is one of the heatmap days, hence the minus one.
  const Day heat_first = today - days(kHeatmapDays - 1);
  std::unordered_map<std::int64_t, DayCounts> in_window, in_heatmap;
  std::unordered_map<std::string, std::size_t> model_row;
  UsageStats out;
  out.days = n;

  summary_for_each_item(fsutil::data_root(), [&](const fs::path& item) {
    const fs::path telemetry = item / kTelemetryDirName;
    if (!summary_path_exists(telemetry)) return;
    summary_for_each_item(telemetry, [&](const fs::path& file) {
      if (file.extension() != ".jsonl") return;
      EntryList entries = load_entries_cached(file);
      for (const auto& e : *entries) {
        if (!e.success) continue;
        auto day = entry_date(e.timestamp);
        if (!day) continue;
        // Widened first so that the sum is formed in 64 bits.
        const std::uint64_t tokens = std::uint64_t{e.tokens_in} + e.tokens_out;
        const std::int64_t key = day->time_since_epoch().count();
        // The heatmap and the window are tested separately, so one entry may count in both, and
        // the heatmap does not depend on n.
        if (*day >= heat_first && *day <= today) {
          DayCounts& c = in_heatmap[key];
          c.tokens += tokens;
          c.messages += 1;
        }
        if (*day >= window.first && *day <= today) {
          DayCounts& c = in_window[key];
          c.tokens += tokens;
          c.messages += 1;
          out.tokens += tokens;
          out.cost += entry_cost(e, prices);
          out.messages += 1;
          const std::string_view model = model_key(e.model);
          // Maps a model to its index in out.by_model rather than to a pointer, because push_back
          // may move the rows. The size passed in is used only when the model is new, and is then
          // the index of the row added next.
          auto [row, added] = model_row.try_emplace(std::string(model), out.by_model.size());
          if (added) out.by_model.push_back(chat::UsageModel{std::string(model), 0, 0});
          out.by_model[row->second].tokens += tokens;
        }
      }
    });
    const fs::path renders = telemetry / "renders";
    if (!summary_path_exists(renders)) return;
    summary_for_each_item(renders, [&](const fs::path& file) {
      auto text = internal::read_file(file);
      if (!text) return;
      internal::for_each_line(*text, [&](std::string_view line) {
        if (!text::is_valid_utf8(line)) return;
        auto r = json::from_text<chat::RenderSpendEntry>(line);
        if (!r || !r->success) return;
        auto day = entry_date(r->timestamp);
        if (!day || *day < window.first || *day > today) return;
        out.renders += 1;
        out.images += r->images;
      });
    });
  });

  out.per_day = day_rows(window.first, today, in_window);
  out.heatmap = day_rows(heat_first, today, in_heatmap);
  auto active = [&](Day d) {
    auto it = in_heatmap.find(d.time_since_epoch().count());
    return it != in_heatmap.end() && it->second.messages > 0;
  };
  // A day without messages so far today does not break the streak. With activity on days 100 to
  // 102 and today being 103, counting starts at 102 and gives 3; if 102 were idle too, it gives 0.
  // The streak cannot reach back past the heatmap's first day.
  Day d = active(today) ? today : today - days(1);
  while (d >= heat_first && active(d)) {
    ++out.current_streak;
    d -= days(1);
  }
  for (auto& row : out.by_model) {
    row.share =
        out.tokens == 0 ? 0.0 : static_cast<double>(row.tokens) / static_cast<double>(out.tokens);
  }
  // Models with equal tokens keep the order in which they were first seen. The indexes in
  // model_row no longer fit after this sort.
  std::stable_sort(
      out.by_model.begin(), out.by_model.end(),
      [](const chat::UsageModel& a, const chat::UsageModel& b) { return a.tokens > b.tokens; });
  // Copied after the shares are set and the rows sorted, so it is the model with the most tokens
  // and carries its share.
  if (!out.by_model.empty()) out.favorite_model = out.by_model.front();
  // A day gets a key in in_window only when a message is counted, so the map's size is the number
  // of days with activity.
  out.active_days = static_cast<std::uint32_t>(in_window.size());
  return out;
}

}  // namespace zorv::usage
