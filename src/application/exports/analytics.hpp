#pragma once
// The published-post figures that read_analytics and the analytics CSV share: the records that
// carry them, the number rules, and the counting rules by which a published post and its metric
// snapshots are counted (post instant, windows, post totals, format keys, group and audience
// updates, the metrics stamp). Both tools count through these functions only, so they cannot
// count differently. Nothing here fails: bad input gives the neutral result. Any thread; no state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "planner/planner.hpp"

namespace zorv::types {
struct Registry;
}

namespace zorv::first_party_mcp {

struct AnalyticsTotals {
  double views = 0;
  double likes = 0;
  double comments = 0;
  double shares = 0;
  double saves = 0;
  double reach = 0;

  // Adds each of views, likes, comments, shares, saves and reach of the snapshot that is a
  // finite JSON number above 0; anything else adds 0.
  void add_snapshot(const nlohmann::json& snapshot);
  void add_snapshot(const nlohmann::ordered_json& snapshot);
  void add(const AnalyticsTotals& other);
  // likes + comments + shares + saves.
  double engagement() const;
  // Engagement per 100 accounts reached, else per 100 views, else 0.
  double engagement_rate() const;
};

struct AnalyticsGroup {
  std::string label;
  double posts = 0;
  AnalyticsTotals totals;
};

struct AnalyticsAudience {
  std::optional<double> followers;
  std::optional<double> followers_delta;
  std::string at;
};

// One data line of the analytics CSV file.
struct AnalyticsRow {
  std::string section;
  std::string label;
  std::string platform;
  std::optional<double> posts;
  std::optional<AnalyticsTotals> totals;
  std::optional<double> engagement;
  std::optional<double> engagement_rate;
  std::optional<double> followers;
  std::optional<double> followers_delta;

  // The prefix (as given), then section (as given), label and platform (analytics_csv_field),
  // posts, the six totals, engagement (whole numbers), engagement_rate (two decimals, "3.50"),
  // followers and followers_delta (whole numbers), joined with ","; absent or non-finite values
  // are empty fields. No line end.
  std::string line(std::string_view prefix) const;
};

// Rounded half away from zero, saturating at the ends of int64; a non-finite value is 0.
std::int64_t analytics_whole(double x);
// round(x * 100) / 100 by the same rounding; a non-finite result is 0.
double analytics_two_decimals(double x);

// The text as one CSV field: quoted (inner quotes doubled) when it holds a comma, a double quote,
// a carriage return or a line feed.
std::string analytics_csv_field(std::string_view text);
// Trimmed; a bare date "YYYY-MM-DD" (10 bytes, "-" fifth) is midnight UTC; otherwise RFC 3339
// with any offset. Nothing for anything else.
std::optional<SystemTime> analytics_instant(std::string_view text);
// The date of the Monday (UTC) of the instant's week, "%Y-%m-%d".
std::string analytics_week_start(SystemTime instant);
// The channel of a format key: the four instagram formats give "instagram", "youtube_short"
// gives "youtube", any other key itself (exact, case-sensitive).
std::string analytics_brand(std::string_view format_key);
// The groups by engagement, then views, then posts (each highest first), then key ascending.
std::vector<std::pair<std::string, AnalyticsGroup>> analytics_sorted(
    std::unordered_map<std::string, AnalyticsGroup> groups);
// Channel facts of the entity's profile ("instagram", "tiktok", "youtube", "twitter", "x",
// "facebook", "linkedin", "snapchat", exact keys); for a client without any, the non-blank
// social handles of its saved brand input (0 when it has none or it cannot be read). Nothing
// when the profile cannot be read.
std::optional<std::int64_t> analytics_channels_on_file(std::string_view kind, std::string_view id);

// The entity argument under its camel-case key, else its snake-case one (a JSON string each).
std::optional<std::string> analytics_entity_arg(const nlohmann::json& args, const char* camel,
                                                const char* snake);
// The name of the client (or talent) `id` in `registry`, or nothing.
std::optional<std::string> analytics_entity_name(const types::Registry& registry, bool client,
                                                 std::string_view id);
// The post's member `key` when it is a JSON string, else "".
std::string analytics_post_text(const planner::PlannedPost& post, const char* key);

// ---- the counting rules ----

// The post's instant: its `published_at` when not blank, else its `date`, else its `created_at`,
// read by analytics_instant.
std::optional<SystemTime> analytics_post_instant(const planner::PlannedPost& post);

// A window of the last `days` days ending at `now`, or all time (no days).
struct AnalyticsWindow {
  std::optional<std::int64_t> days;
  SystemTime now;

  SystemTime start() const;  // now - days; `now` for all time
  // start <= instant <= now; every post for all time.
  bool inside(const std::optional<SystemTime>& instant) const;
  // start - days <= instant <= start; never for all time.
  bool in_previous(const std::optional<SystemTime>& instant) const;
};

// The `per_platform` entries of the post's `metrics` whose value is an object, in ascending key
// order (none when metrics or per_platform is not an object). Pointers into `post`.
std::vector<std::pair<std::string, const nlohmann::ordered_json*>> analytics_entries(
    const planner::PlannedPost& post);
// add_snapshot of every entry onto zero totals.
AnalyticsTotals analytics_post_totals(const planner::PlannedPost& post);
// The entry key trimmed and lower-cased; empty or "aggregator": the post's platform the same
// way; empty again: "other".
std::string analytics_format_key(std::string_view entry_key, const planner::PlannedPost& post);

// What the posts inside a window add up to by format, channel and audience.
struct AnalyticsBreakdown {
  std::unordered_map<std::string, AnalyticsGroup> formats;
  std::unordered_map<std::string, AnalyticsGroup> channels;
  std::unordered_map<std::string, AnalyticsAudience> audiences;
  std::string metrics_stamp;  // the greatest readable `at` of the posts' metrics, as stored

  // The counting of one post inside the window: every entry into its format group and its
  // channel group (a channel counts the post once), each entry's audience observation, and the
  // post's metrics stamp.
  void count_post(const planner::PlannedPost& post);
};

}  // namespace zorv::first_party_mcp
