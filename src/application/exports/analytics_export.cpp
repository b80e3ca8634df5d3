/*
 * Builds a CSV sheet of one client's or talent's published-post figures, saves it in that entity's
 * exports folder and answers with a JSON summary. h_export_analytics settles the entity and
 * window, checks the entity against the registry, and has tally_posts collect the figures in one
 * pass over the posts. The add_ functions then turn the finished Tally into rows, section by
 * section; without posts in the window a single note row takes their place. The clock is read
 * once, so the window, week rows, file name and summary agree. Bad arguments, an unknown entity
 * and file errors leave as AppError.
 */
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

// There are 22 columns: the first 8 are written by scope_prefix and the other 14 by
// AnalyticsRow::line. A column added or moved here must change in the same place there.
constexpr std::string_view kHeader =
    "scope_kind,scope_id,scope_name,window,window_start,window_end,pulled_at,metrics_updated_at,section,label,"
    "platform,posts,views,likes,comments,shares,saves,reach,engagement,engagement_rate,followers,followers_delta";
constexpr std::size_t kPostRows = 8;
constexpr std::int64_t kAllTimeWeeks = 8;


// One published post of the window as a candidate for the post rows.
struct PostEntry {
  // Engagement and views repeat what the totals hold, as ready sort keys for add_post_rows.
  double engagement = 0;
  double views = 0;
  // Kept as stored text, and used to break ties between posts with equal figures.
  std::string published_at;
  std::string label;
  std::string platform;
  AnalyticsTotals totals;
};

// The sums add_week_rows shows for one week. The week itself is the key in Tally::weeks, a day
// number from week_monday.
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

// Unlike sums built from snapshots, these differences may be negative, which is how a delta row
// shows a fall.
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

// Leaves every figure unset, and an unset figure is written as an empty field; callers fill in the
// few they have.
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

// The guard has to run before the quoting: quoting puts a double quote in front, and the guard,
// which looks at the first character, would no longer see a leading sign.
std::string prefix_field(std::string_view text) { return analytics_csv_field(analytics_sheet_text(text)); }

// The one client or talent an export answers for.
struct Entity {
  bool client = false;
  std::string kind;
  std::string id;
};

// Exactly one of the two ids must be given, in either spelling; both together and neither one end
// in a 400. Whether the id exists is checked later, against the registry.
Entity entity_of(const Json& args) {
  const std::optional<std::string> client = analytics_entity_arg(args, "clientId", "client_id");
  const std::optional<std::string> talent = analytics_entity_arg(args, "talentId", "talent_id");
  if (client && talent)
    throw AppError::client(400, "Pass clientId OR talentId - one export answers for one entity.");
  if (!client && !talent)
    throw AppError::client(400, "Analytics is a tab on a client and on a talent, never global.");
  return Entity{client.has_value(), client ? "client" : "talent", client ? *client : *talent};
}

// The window asked for: its length in days (none: all time), its label in the file and its
// phrase in the texts.
struct WindowChoice {
  std::optional<std::int64_t> days;
  std::string label = "all";
  std::string phrase = "all time";
};

WindowChoice window_of(const Json& args) {
  // Without a window argument the export covers 30 days.
  const std::string window_text = arg_str(args, "window").value_or("30");
  WindowChoice choice;
  if (window_text == "30" || window_text == "60" || window_text == "90") {
    // Just three digit texts reach this line, so stoll cannot fail. "30" gives 30 days, the label
    // "30d" and the phrase "last 30 days"; "all" keeps the defaults and no length.
    choice.days = std::stoll(window_text);
    choice.label = fmt::format("{}d", *choice.days);
    choice.phrase = fmt::format("last {} days", *choice.days);
  } else if (window_text != "all") {
    throw AppError::client(400, fmt::format("window must be 30, 60, 90 or \"all\" (got \"{}\").", window_text));
  }
  return choice;
}

// The entity's projects and the look-up maps (a later record with the same id replaces an
// earlier one); the projects point into the registry.
struct Owners {
  std::vector<std::string> projects;
  std::unordered_map<std::string, const types::Project*> project_by_id;
  std::unordered_map<std::string, std::string> client_names;
};

Owners owners_of(const types::Registry& registry, const Entity& entity) {
  Owners owners;
  for (const types::Project& p : registry.projects) {
    // A client owns a project through its client_id, a talent by being listed in talent_ids, so
    // one project can count for several talents.
    const bool owned = entity.client ? p.client_id == entity.id
                                     : std::find(p.talent_ids.begin(), p.talent_ids.end(), entity.id) !=
                                           p.talent_ids.end();
    if (owned) owners.projects.push_back(p.id);
    // Every project goes into the map, not just the owned ones, because count_into_groups looks up
    // the project_id that the post itself carries.
    owners.project_by_id[p.id] = &p;
  }
  for (const types::Client& c : registry.clients) owners.client_names[c.id] = c.name;
  return owners;
}

// What the published posts of the entity's projects add up to, in the window and before it.
struct Tally {
  double count = 0, previous_count = 0;
  // Posts of the previous window are counted here as well, so this number overlaps previous_count.
  std::uint64_t outside = 0;
  AnalyticsTotals totals, previous_totals;
  AnalyticsBreakdown breakdown;
  std::unordered_map<std::string, AnalyticsGroup> project_groups, client_groups;
  std::unordered_map<std::int64_t, Week> weeks;
  std::vector<PostEntry> entries;
};

// Counts a post of the window into its project's group and, for a talent, its client's group.
void count_into_groups(Tally& t, const PlannedPost& post, const AnalyticsTotals& post_totals, const Owners& owners,
                       bool client) {
  const std::string project_id = analytics_post_text(post, "project_id");
  const auto found = owners.project_by_id.find(project_id);
  const types::Project* owner = found != owners.project_by_id.end() ? found->second : nullptr;
  // Groups are keyed by id, not by title, so two projects with the same title keep separate rows.
  // An id the registry does not hold gets a group of its own, labelled "Unattributed".
  AnalyticsGroup& pg = t.project_groups[project_id];
  pg.label = owner ? owner->title : "Unattributed";
  pg.posts += 1;
  pg.totals.add(post_totals);
  if (!client) {
    // An unknown project and a project without a client both give the empty id, so their posts
    // share one client group.
    const std::string client_id = owner ? owner->client_id.value_or("") : "";
    const auto client_name = owners.client_names.find(client_id);
    AnalyticsGroup& cg = t.client_groups[client_id];
    cg.label = client_name != owners.client_names.end() ? client_name->second : "Unattributed";
    cg.posts += 1;
    cg.totals.add(post_totals);
  }
}

PostEntry entry_of(const PlannedPost& post, const AnalyticsTotals& post_totals) {
  PostEntry entry;
  entry.engagement = post_totals.engagement();
  entry.views = post_totals.views;
  entry.published_at = analytics_post_text(post, "published_at");
  entry.label = post_label(post);
  entry.platform = analytics_post_text(post, "platform");
  entry.totals = post_totals;
  return entry;
}

// Visits each owned project's posts once, and only published ones count. What is kept here is all
// that the row functions later see, as they do not read posts again.
Tally tally_posts(const Owners& owners, const AnalyticsWindow& window, bool client) {
  Tally t;
  for (const std::string& project : owners.projects) {
    for (const PlannedPost& post : planner::list_for_project(project)) {
      if (analytics_post_text(post, "status") != "published") continue;
      const std::optional<SystemTime> instant = analytics_post_instant(post);
      const AnalyticsTotals post_totals = analytics_post_totals(post);
      // This test must come before the next one: posts of the previous window are normally outside
      // the current one, and the continue there would skip them.
      if (window.in_previous(instant)) {
        t.previous_count += 1;
        t.previous_totals.add(post_totals);
      }
      if (!window.inside(instant)) {
        t.outside += 1;
        continue;
      }
      t.count += 1;
      t.totals.add(post_totals);
      t.breakdown.count_post(post);
      count_into_groups(t, post, post_totals, owners, client);
      // An all-time window also accepts posts without a readable instant. They count in the totals
      // and groups but belong to no week, so the week rows can add up to less than the totals.
      if (instant) {
        Week& week = t.weeks[week_monday(*instant)];
        week.posts += 1;
        week.engagement += post_totals.engagement();
      }
      t.entries.push_back(entry_of(post, post_totals));
    }
  }
  return t;
}

// The scope fields every line starts with.
std::string scope_prefix(const std::string& kind, const std::string& id, const std::string& name,
                         const std::string& label, const std::string& window_start, const std::string& window_end,
                         const std::string& metrics_stamp) {
  std::string prefix;
  // window_end is listed twice on purpose of the layout: it fills both the window_end and the
  // pulled_at column, since the window ends at the moment of export.
  const std::string* const scope_fields[] = {&kind,         &id,        &name,      &label,
                                             &window_start, &window_end, &window_end, &metrics_stamp};
  for (const std::string* field : scope_fields) {
    // The first field is recognised by its address, not its text, so another field with an equal
    // value still gets its comma.
    if (field != &kind) prefix += ',';
    prefix += prefix_field(*field);
  }
  return prefix;
}

// The totals of the window and, when the window before had posts, its totals and the change.
void add_total_rows(std::vector<AnalyticsRow>& rows, const Tally& t, const std::string& name,
                    const std::string& phrase) {
  rows.push_back(figures_row("totals", name, "", t.count, t.totals));
  // For all time no post falls in a previous window, so this count stays 0 and the file has
  // neither a previous nor a delta row.
  if (t.previous_count > 0) {
    rows.push_back(
        figures_row("previous", fmt::format("previous {}", phrase), "", t.previous_count, t.previous_totals));
    AnalyticsRow delta = figures_row("delta", fmt::format("change vs previous {}", phrase), "",
                                     t.count - t.previous_count, minus(t.totals, t.previous_totals));
    delta.engagement = t.totals.engagement() - t.previous_totals.engagement();
    // The change is the difference of the two rates, so the rate that figures_row worked out from
    // the differences must be replaced. With 50 engagements on a reach of 1000 now (5) and 30 on
    // 500 before (6), the change is -1, while the differences, 20 on 500, would give 4.
    delta.engagement_rate = t.totals.engagement_rate() - t.previous_totals.engagement_rate();
    rows.push_back(std::move(delta));
  }
}

// The channels, then their formats channel by channel, then (for a talent) the clients, then the
// projects.
void add_group_rows(std::vector<AnalyticsRow>& rows, Tally& t, bool client) {
  // The group maps are moved out of the tally, so this function can run just once on it. The
  // audiences, weeks and entries are left as they were for the functions that follow.
  const auto channels = analytics_sorted(std::move(t.breakdown.channels));
  const auto formats = analytics_sorted(std::move(t.breakdown.formats));
  for (const auto& [channel, group] : channels)
    rows.push_back(figures_row("channel", group.label, channel, group.posts, group.totals));
  // Walking the sorted channels outside and the sorted formats inside keeps both orders. No format
  // is lost: count_post creates a format's channel along with it, and analytics_brand gives each
  // format one channel.
  for (const auto& [channel, unused] : channels) {
    for (const auto& [format, group] : formats) {
      if (analytics_brand(format) == channel)
        rows.push_back(figures_row("format", group.label, channel, group.posts, group.totals));
    }
  }
  if (!client) {
    for (const auto& [key, group] : analytics_sorted(std::move(t.client_groups)))
      rows.push_back(figures_row("client", group.label, "", group.posts, group.totals));
  }
  for (const auto& [key, group] : analytics_sorted(std::move(t.project_groups)))
    rows.push_back(figures_row("project", group.label, "", group.posts, group.totals));
}

// The channels' audience counts, most followers first.
void add_audience_rows(std::vector<AnalyticsRow>& rows, const AnalyticsBreakdown& breakdown) {
  std::vector<std::pair<std::string, AnalyticsAudience>> audiences(breakdown.audiences.begin(),
                                                                   breakdown.audiences.end());
  std::sort(audiences.begin(), audiences.end(), [](const auto& a, const auto& b) {
    // An unknown follower count is compared as -1, which puts the channel after one with 0
    // followers. The row itself still shows an empty field.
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
}

// A row per week of the window (all time: the last kAllTimeWeeks), oldest first.
void add_week_rows(std::vector<AnalyticsRow>& rows, const Tally& t, const std::optional<std::int64_t>& days,
                   SystemTime now) {
  // Adding 6 before dividing rounds up to whole weeks: 30 days give 5 rows, 60 give 9 and 90 give
  // 13.
  const std::int64_t week_rows = days ? std::max<std::int64_t>((*days + 6) / 7, 1) : kAllTimeWeeks;
  for (std::int64_t k = week_rows; k >= 1; --k) {
    // Steps back in whole weeks from now: with 5 rows, k = 5 is 28 days ago and k = 1 is the
    // current week. The lookup key and the row label both come from this instant, so they name the
    // same Monday.
    const SystemTime in_week = now - std::chrono::days(7 * (k - 1));
    const auto it = t.weeks.find(week_monday(in_week));
    AnalyticsRow row = text_row("week", analytics_week_start(in_week));
    // A week without posts is written as 0 and not left empty, so the rows run on without gaps.
    row.posts = it != t.weeks.end() ? it->second.posts : 0;
    row.engagement = it != t.weeks.end() ? it->second.engagement : 0;
    rows.push_back(std::move(row));
  }
}

// The best kPostRows posts, most engagement first.
void add_post_rows(std::vector<AnalyticsRow>& rows, std::vector<PostEntry>& entries) {
  // The sort is stable, so posts equal in all three keys stay in the order in which tally_posts
  // met them. published_at is compared as text, the greater one first.
  std::stable_sort(entries.begin(), entries.end(), [](const PostEntry& a, const PostEntry& b) {
    if (a.engagement != b.engagement) return a.engagement > b.engagement;
    if (a.views != b.views) return a.views > b.views;
    return a.published_at > b.published_at;
  });
  for (std::size_t i = 0; i < entries.size() && i < kPostRows; ++i)
    rows.push_back(figures_row("post", entries[i].label, entries[i].platform, 1, entries[i].totals));
}

// Why an export without posts in its window has no figures.
std::string empty_note(const Tally& t, const Entity& entity, const std::string& name, const std::string& phrase) {
  // Posts outside the window are the first thing to test: they show that something was published,
  // so the sentences below about no published posts would not hold.
  if (t.outside > 0)
    return fmt::format("No published posts for {} in the {} - published posts for {} fall outside this window.",
                       name, phrase, name);
  // Three cases follow: no value, where the profile could not be loaded and channels go
  // unmentioned; 0, where there is nothing on file; and a positive count, worded "1 channel" or "3
  // channels". The variable stays in scope in the else branches.
  if (const std::optional<std::int64_t> on_file = analytics_channels_on_file(entity.kind, entity.id); !on_file)
    return fmt::format("No published posts for {} in the {}.", name, phrase);
  else if (*on_file == 0)
    return fmt::format(
        "No channels on file for {} and no published posts. There is nothing to attribute performance to yet.",
        name);
  else
    return fmt::format(
        "{} has {} channel{} on file and no published posts. These are not zeros - nothing has been measured yet.",
        name, *on_file, *on_file == 1 ? "" : "s");
}

// Each line ends with a line feed, the last one too, and all rows share the same prefix, so any
// row can be read without its neighbours.
std::string csv_of(const std::vector<AnalyticsRow>& rows, const std::string& prefix) {
  std::string csv(kHeader);
  csv += '\n';
  for (const AnalyticsRow& row : rows) {
    csv += row.line(prefix);
    csv += '\n';
  }
  return csv;
}

// Writes the sheet into the entity's exports folder; a crash leaves the old file or the new one.
std::filesystem::path write_sheet(const std::string& csv, const Entity& entity, const std::string& name,
                                  const std::string& label, SystemTime now) {
  namespace fs = std::filesystem;
  // The name holds the slug, the window label and the date, so a second export with the same three
  // replaces the earlier sheet.
  const std::string file_name =
      fmt::format("analytics-{}-{}-{}.csv", analytics_name_slug(name, entity.kind), label, timefmt::date_ymd(now));
  std::expected<fs::path, AppError> entity_dir = memory::client_dir(entity.id);
  if (!entity_dir) throw entity_dir.error();
  const fs::path folder = *entity_dir / "exports";
  std::error_code ec;
  // The folder has to exist before write_atomic is called; a failure here is thrown and nothing is
  // written.
  fsutil::create_private_dirs(folder, ec);
  if (ec) throw AppError::from_error_code(ec);
  const fs::path path = folder / file_name;
  if (const fsutil::Status written = fsutil::write_atomic(path, csv); !written) throw written.error();
  return path;
}

}  // namespace
}  // namespace analytics_export_detail

// Spreadsheet programs read a cell that starts with one of these characters as a formula, and a
// leading apostrophe makes it text: "=1+1" becomes "'=1+1". Figures do not pass through here, so a
// change of -5 stays a plain number in the file.
std::string analytics_sheet_text(std::string_view text) {
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                        text[0] == '\r')) {
    std::string out = "'";
    out += text;
    return out;
  }
  return std::string(text);
}

// Keeps ASCII letters and digits and turns each run of other characters between them into one
// dash: "Blue & Co." gives "blue-co". A name with nothing to keep, such as one wholly in another
// script, gives the kind instead.
std::string analytics_name_slug(std::string_view name, std::string_view kind) {
  const std::string lower = unicode::to_lower_full(name);
  std::string slug;
  bool pending_dash = false;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const char32_t cp = text::next_code_point(lower, pos);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (!keep) {
      // The dash is only noted here and written before the next kept character, so the slug cannot
      // end in one; the test for an empty slug prevents one at the start.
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
  // Both argument checks come before the registry is loaded, so a bad request is refused without
  // touching stored data.
  const Entity entity = entity_of(args);
  const WindowChoice choice = window_of(args);

  // Owners holds pointers to the projects in this object, so it must stay alive and unchanged
  // until the tally is done.
  const types::Registry registry = registry::load_registry();
  const std::optional<std::string> name = analytics_entity_name(registry, entity.client, entity.id);
  if (!name) throw AppError::client(404, fmt::format("No {} \"{}\" in this workspace.", entity.kind, entity.id));
  const Owners owners = owners_of(registry, entity);

  // The export instant, once.
  const AnalyticsWindow window{choice.days, clock().now_utc()};
  Tally tally = tally_posts(owners, window, entity.client);

  // For all time start() answers now, which would be misleading as a start, so the field is left
  // empty.
  const std::string window_start = choice.days ? timefmt::rfc3339(window.start()) : std::string();
  const std::string window_end = timefmt::rfc3339(window.now);
  // The prefix can be built only after the tally, which finds the metrics stamp that goes into
  // every line.
  const std::string prefix = scope_prefix(entity.kind, entity.id, *name, choice.label, window_start, window_end,
                                          tally.breakdown.metrics_stamp);
  std::vector<AnalyticsRow> rows;
  std::optional<std::string> note;
  if (tally.count > 0) {
    add_total_rows(rows, tally, *name, choice.phrase);
    add_group_rows(rows, tally, entity.client);
    add_audience_rows(rows, tally.breakdown);
    add_week_rows(rows, tally, choice.days, window.now);
    add_post_rows(rows, tally.entries);
  } else {
    note = empty_note(tally, entity, *name, choice.phrase);
    rows.push_back(text_row("note", *note));
  }
  const std::string csv = csv_of(rows, prefix);
  const std::filesystem::path path = write_sheet(csv, entity, *name, choice.label, window.now);

  Json out = Json::object();
  out["scope"] = entity.kind;
  out["scopeId"] = entity.id;
  out["scopeName"] = *name;
  out["window"] = choice.label;
  out["windowStart"] = window_start;
  out["windowEnd"] = window_end;
  out["pulledAt"] = window_end;
  // A missing stamp is null in the summary and an empty field in the file.
  out["metricsUpdatedAt"] =
      tally.breakdown.metrics_stamp.empty() ? Json(nullptr) : Json(tally.breakdown.metrics_stamp);
  // A path may hold bytes that are not UTF-8, which the JSON library refuses to serialise by
  // default; the lossy conversion makes it valid text.
  out["path"] = text::from_utf8_lossy(path.string());
  out["bytes"] = csv.size();
  // Counts the data rows, a note row included, but not the header line, while the byte count
  // covers the whole file.
  out["rows"] = rows.size();
  out["posts"] = analytics_whole(tally.count);
  out["postsOutsideWindow"] = tally.outside;
  out["note"] = note ? Json(*note) : Json(nullptr);
  return out;
}

}  // namespace zorv::first_party_mcp
