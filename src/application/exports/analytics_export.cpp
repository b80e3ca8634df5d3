#include "exports/analytics_export.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "exports/analytics.hpp"
#include "memory/entity_files.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "tools/results.hpp"
#include "types/registry.hpp"

namespace zorv::first_party_mcp {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace analytics_export_detail {
namespace {

using Json = nlohmann::json;
using planner::PlannedPost;

constexpr std::string_view kHeader =
    "scope_kind,scope_id,scope_name,window,window_start,window_end,pulled_at,metrics_updated_at,section,label,"
    "platform,posts,views,likes,comments,shares,saves,reach,engagement,engagement_rate,followers,followers_delta";
constexpr std::size_t kPostRows = 8;
constexpr std::int64_t kAllTimeWeeks = 8;


// One published post of the window as a candidate for the post rows.
struct PostEntry {
  double engagement = 0;
  double views = 0;
  std::string published_at;
  std::string label;
  std::string platform;
  AnalyticsTotals totals;
};

struct Week {
  double posts = 0;
  double engagement = 0;
};

// Caption trimmed, else the asset's file name, else the id.
std::string post_label(const PlannedPost& post) {
  std::string caption(text::trim(analytics_post_text(post, "caption")));
  if (!caption.empty()) return caption;
  std::string asset = analytics_post_text(post, "asset_filename");
  if (!asset.empty()) return asset;
  return analytics_post_text(post, "id");
}

AnalyticsTotals minus(const AnalyticsTotals& a, const AnalyticsTotals& b) {
  return AnalyticsTotals{a.views - b.views,   a.likes - b.likes, a.comments - b.comments,
                         a.shares - b.shares, a.saves - b.saves, a.reach - b.reach};
}

// A row of a group of posts: its count, totals, engagement and rate. Texts go through the
// formula guard here; AnalyticsRow::line quotes them.
AnalyticsRow figures_row(std::string section, std::string_view label, std::string_view platform, double posts,
                         const AnalyticsTotals& totals) {
  AnalyticsRow row;
  row.section = std::move(section);
  row.label = analytics_sheet_text(label);
  row.platform = analytics_sheet_text(platform);
  row.posts = posts;
  row.totals = totals;
  row.engagement = totals.engagement();
  row.engagement_rate = totals.engagement_rate();
  return row;
}

AnalyticsRow text_row(std::string section, std::string_view label, std::string_view platform = {}) {
  AnalyticsRow row;
  row.section = std::move(section);
  row.label = analytics_sheet_text(label);
  row.platform = analytics_sheet_text(platform);
  return row;
}

// The days since the epoch of the Monday (UTC) of the instant's week: the week's key as a number,
// so that a post costs no date text; analytics_week_start writes the same week as the row's label.
std::int64_t week_monday(SystemTime instant) {
  const std::int64_t day = std::chrono::floor<std::chrono::days>(instant).time_since_epoch().count();
  // 1970-01-01 was a Thursday: three days after a Monday.
  return day - (((day + 3) % 7) + 7) % 7;
}

std::string prefix_field(std::string_view text) { return analytics_csv_field(analytics_sheet_text(text)); }

}  // namespace
}  // namespace analytics_export_detail

std::string analytics_sheet_text(std::string_view text) {
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                        text[0] == '\r')) {
    std::string out = "'";
    out += text;
    return out;
  }
  return std::string(text);
}

std::string analytics_name_slug(std::string_view name, std::string_view kind) {
  const std::string lower = unicode::to_lower_full(name);
  std::string slug;
  bool pending_dash = false;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const char32_t cp = text::next_code_point(lower, pos);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (!keep) {
      pending_dash = !slug.empty();
      continue;
    }
    if (pending_dash) slug += '-';
    pending_dash = false;
    slug += static_cast<char>(cp);
  }
  return slug.empty() ? std::string(kind) : slug;
}

nlohmann::json h_export_analytics(const nlohmann::json& args) {
  using namespace analytics_export_detail;
  namespace fs = std::filesystem;

  // 1. One entity.
  const std::optional<std::string> client = analytics_entity_arg(args, "clientId", "client_id");
  const std::optional<std::string> talent = analytics_entity_arg(args, "talentId", "talent_id");
  if (client && talent)
    throw AppError::client(400, "Pass clientId OR talentId - one export answers for one entity.");
  if (!client && !talent)
    throw AppError::client(400, "Analytics is a tab on a client and on a talent, never global.");
  const std::string kind = client ? "client" : "talent";
  const std::string id = client ? *client : *talent;

  // 2. The window.
  const std::string window_text = arg_str(args, "window").value_or("30");
  std::optional<std::int64_t> days;
  std::string label = "all";
  std::string phrase = "all time";
  if (window_text == "30" || window_text == "60" || window_text == "90") {
    days = std::stoll(window_text);
    label = fmt::format("{}d", *days);
    phrase = fmt::format("last {} days", *days);
  } else if (window_text != "all") {
    throw AppError::client(400, fmt::format("window must be 30, 60, 90 or \"all\" (got \"{}\").", window_text));
  }

  // 3. The entity.
  const types::Registry registry = registry::load_registry();
  const std::optional<std::string> name = analytics_entity_name(registry, client.has_value(), id);
  if (!name) throw AppError::client(404, fmt::format("No {} \"{}\" in this workspace.", kind, id));

  // 4. Its projects and the look-up maps (a later record with the same id replaces an earlier one).
  std::vector<std::string> projects;
  std::unordered_map<std::string, const types::Project*> project_by_id;
  std::unordered_map<std::string, std::string> client_names;
  for (const types::Project& p : registry.projects) {
    const bool owned = client ? p.client_id == id
                              : std::find(p.talent_ids.begin(), p.talent_ids.end(), id) != p.talent_ids.end();
    if (owned) projects.push_back(p.id);
    project_by_id[p.id] = &p;
  }
  for (const types::Client& c : registry.clients) client_names[c.id] = c.name;

  // 5. The export instant, once.
  const AnalyticsWindow window{days, clock().now_utc()};

  // 6. Every published post of the entity's projects.
  double count = 0, previous_count = 0;
  std::uint64_t outside = 0;
  AnalyticsTotals totals, previous_totals;
  AnalyticsBreakdown breakdown;
  std::unordered_map<std::string, AnalyticsGroup> project_groups, client_groups;
  std::unordered_map<std::int64_t, Week> weeks;
  std::vector<PostEntry> entries;
  for (const std::string& project : projects) {
    for (const PlannedPost& post : planner::list_for_project(project)) {
      if (analytics_post_text(post, "status") != "published") continue;
      const std::optional<SystemTime> instant = analytics_post_instant(post);
      const AnalyticsTotals post_totals = analytics_post_totals(post);
      if (window.in_previous(instant)) {
        previous_count += 1;
        previous_totals.add(post_totals);
      }
      if (!window.inside(instant)) {
        outside += 1;
        continue;
      }
      count += 1;
      totals.add(post_totals);
      breakdown.count_post(post);

      const std::string project_id = analytics_post_text(post, "project_id");
      const auto found = project_by_id.find(project_id);
      const types::Project* owner = found != project_by_id.end() ? found->second : nullptr;
      AnalyticsGroup& pg = project_groups[project_id];
      pg.label = owner ? owner->title : "Unattributed";
      pg.posts += 1;
      pg.totals.add(post_totals);
      if (!client) {
        const std::string client_id = owner ? owner->client_id.value_or("") : "";
        const auto client_name = client_names.find(client_id);
        AnalyticsGroup& cg = client_groups[client_id];
        cg.label = client_name != client_names.end() ? client_name->second : "Unattributed";
        cg.posts += 1;
        cg.totals.add(post_totals);
      }
      if (instant) {
        Week& week = weeks[week_monday(*instant)];
        week.posts += 1;
        week.engagement += post_totals.engagement();
      }
      PostEntry entry;
      entry.engagement = post_totals.engagement();
      entry.views = post_totals.views;
      entry.published_at = analytics_post_text(post, "published_at");
      entry.label = post_label(post);
      entry.platform = analytics_post_text(post, "platform");
      entry.totals = post_totals;
      entries.push_back(std::move(entry));
    }
  }

  // 7. The lines.
  const std::string window_start = days ? timefmt::rfc3339(window.start()) : std::string();
  const std::string window_end = timefmt::rfc3339(window.now);
  std::string prefix;
  const std::string* const scope_fields[] = {&kind,         &id,        &*name,     &label,
                                             &window_start, &window_end, &window_end, &breakdown.metrics_stamp};
  for (const std::string* field : scope_fields) {
    if (field != &kind) prefix += ',';
    prefix += prefix_field(*field);
  }

  std::vector<AnalyticsRow> rows;
  std::optional<std::string> note;
  if (count > 0) {
    rows.push_back(figures_row("totals", *name, "", count, totals));
    if (previous_count > 0) {
      rows.push_back(figures_row("previous", fmt::format("previous {}", phrase), "", previous_count, previous_totals));
      AnalyticsRow delta = figures_row("delta", fmt::format("change vs previous {}", phrase), "",
                                       count - previous_count, minus(totals, previous_totals));
      delta.engagement = totals.engagement() - previous_totals.engagement();
      delta.engagement_rate = totals.engagement_rate() - previous_totals.engagement_rate();
      rows.push_back(std::move(delta));
    }
    const auto channels = analytics_sorted(std::move(breakdown.channels));
    const auto formats = analytics_sorted(std::move(breakdown.formats));
    for (const auto& [channel, group] : channels)
      rows.push_back(figures_row("channel", group.label, channel, group.posts, group.totals));
    for (const auto& [channel, unused] : channels) {
      for (const auto& [format, group] : formats) {
        if (analytics_brand(format) == channel)
          rows.push_back(figures_row("format", group.label, channel, group.posts, group.totals));
      }
    }
    if (!client) {
      for (const auto& [key, group] : analytics_sorted(std::move(client_groups)))
        rows.push_back(figures_row("client", group.label, "", group.posts, group.totals));
    }
    for (const auto& [key, group] : analytics_sorted(std::move(project_groups)))
      rows.push_back(figures_row("project", group.label, "", group.posts, group.totals));

    std::vector<std::pair<std::string, AnalyticsAudience>> audiences(breakdown.audiences.begin(),
                                                                     breakdown.audiences.end());
    std::sort(audiences.begin(), audiences.end(), [](const auto& a, const auto& b) {
      const double fa = a.second.followers.value_or(-1), fb = b.second.followers.value_or(-1);
      if (fa != fb) return fa > fb;
      return a.first < b.first;
    });
    for (const auto& [channel, audience] : audiences) {
      AnalyticsRow row = text_row("audience", channel, channel);
      row.followers = audience.followers;
      row.followers_delta = audience.followers_delta;
      rows.push_back(std::move(row));
    }

    const std::int64_t week_rows = days ? std::max<std::int64_t>((*days + 6) / 7, 1) : kAllTimeWeeks;
    for (std::int64_t k = week_rows; k >= 1; --k) {
      const SystemTime in_week = window.now - std::chrono::days(7 * (k - 1));
      const auto it = weeks.find(week_monday(in_week));
      AnalyticsRow row = text_row("week", analytics_week_start(in_week));
      row.posts = it != weeks.end() ? it->second.posts : 0;
      row.engagement = it != weeks.end() ? it->second.engagement : 0;
      rows.push_back(std::move(row));
    }

    std::stable_sort(entries.begin(), entries.end(), [](const PostEntry& a, const PostEntry& b) {
      if (a.engagement != b.engagement) return a.engagement > b.engagement;
      if (a.views != b.views) return a.views > b.views;
      return a.published_at > b.published_at;
    });
    for (std::size_t i = 0; i < entries.size() && i < kPostRows; ++i)
      rows.push_back(figures_row("post", entries[i].label, entries[i].platform, 1, entries[i].totals));
  } else {
    if (outside > 0) {
      note = fmt::format("No published posts for {} in the {} - published posts for {} fall outside this window.",
                         *name, phrase, *name);
    } else if (const std::optional<std::int64_t> on_file = analytics_channels_on_file(kind, id); !on_file) {
      note = fmt::format("No published posts for {} in the {}.", *name, phrase);
    } else if (*on_file == 0) {
      note = fmt::format(
          "No channels on file for {} and no published posts. There is nothing to attribute performance to yet.",
          *name);
    } else {
      note = fmt::format(
          "{} has {} channel{} on file and no published posts. These are not zeros - nothing has been measured yet.",
          *name, *on_file, *on_file == 1 ? "" : "s");
    }
    rows.push_back(text_row("note", *note));
  }

  std::string csv(kHeader);
  csv += '\n';
  for (const AnalyticsRow& row : rows) {
    csv += row.line(prefix);
    csv += '\n';
  }

  // 8. The file name; 9. the folder and the write. A crash leaves the old file or the new one.
  const std::string file_name =
      fmt::format("analytics-{}-{}-{}.csv", analytics_name_slug(*name, kind), label, timefmt::date_ymd(window.now));
  std::expected<fs::path, AppError> entity_dir = memory::client_dir(id);
  if (!entity_dir) throw entity_dir.error();
  const fs::path folder = *entity_dir / "exports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AppError::from_error_code(ec);
  const fs::path path = folder / file_name;
  if (const fsutil::Status written = fsutil::write_atomic(path, csv); !written) throw written.error();

  // 10. The result.
  Json out = Json::object();
  out["scope"] = kind;
  out["scopeId"] = id;
  out["scopeName"] = *name;
  out["window"] = label;
  out["windowStart"] = window_start;
  out["windowEnd"] = window_end;
  out["pulledAt"] = window_end;
  out["metricsUpdatedAt"] = breakdown.metrics_stamp.empty() ? Json(nullptr) : Json(breakdown.metrics_stamp);
  out["path"] = text::from_utf8_lossy(path.string());
  out["bytes"] = csv.size();
  out["rows"] = rows.size();
  out["posts"] = analytics_whole(count);
  out["postsOutsideWindow"] = outside;
  out["note"] = note ? Json(*note) : Json(nullptr);
  return out;
}

}  // namespace zorv::first_party_mcp
