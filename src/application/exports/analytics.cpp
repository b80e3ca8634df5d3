/*
 * Turns stored posts and their metric snapshots into sums, groups, dates and CSV text. A post's
 * instant decides which window it falls in; its per-platform entries come from analytics_entries
 * in key order and are added up in AnalyticsTotals. AnalyticsBreakdown::count_post spreads the
 * same entries over format, channel and audience records, which grow from post to post.
 * analytics_sorted then puts finished groups in a fixed order, and AnalyticsRow::line writes a row
 * through the shared rounding and quoting helpers. Missing or wrongly typed post fields become
 * empty or zero values, not errors.
 */
#include "exports/analytics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "memory/profile.hpp"
#include "tools/results.hpp"
#include "types/registry.hpp"

namespace zorv::first_party_mcp {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace analytics_rules {
namespace {

using Json = nlohmann::json;

// A JSON number as a 64-bit float; nothing for any other value.
template <class J>
std::optional<double> number_at(const J& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // Integers and floats both pass, so 12 and 12.0 read alike, while the text "12" gives nothing.
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->template get<double>();
}

// Skipping negative and non-finite numbers means a sum built from snapshots never falls, and one
// NaN cannot spoil it.
template <class J>
void add_positive(double& field, const J& snapshot, const char* key) {
  const std::optional<double> v = number_at(snapshot, key);
  if (v && std::isfinite(*v) && *v > 0) field += *v;
}

// A template because snapshots come in two JSON types, one with sorted keys and one with stored
// order; both public overloads end here and so share one rule.
template <class J>
void add_snapshot_of(AnalyticsTotals& t, const J& snapshot) {
  add_positive(t.views, snapshot, "views");
  add_positive(t.likes, snapshot, "likes");
  add_positive(t.comments, snapshot, "comments");
  add_positive(t.shares, snapshot, "shares");
  add_positive(t.saves, snapshot, "saves");
  add_positive(t.reach, snapshot, "reach");
}

// std::round ignores the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double x) { return std::round(x); }

// The test comes before analytics_whole, which would turn NaN into 0. An empty field thus stays
// distinct from a measured 0.
std::string whole_field(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return {};
  return std::to_string(analytics_whole(*v));
}

template <class Post>
std::optional<std::string> string_member(const Post& post, const char* key) {
  const auto it = post.find(key);
  if (it == post.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

}  // namespace
}  // namespace analytics_rules

void AnalyticsTotals::add_snapshot(const nlohmann::json& snapshot) {
  analytics_rules::add_snapshot_of(*this, snapshot);
}

void AnalyticsTotals::add_snapshot(const nlohmann::ordered_json& snapshot) {
  analytics_rules::add_snapshot_of(*this, snapshot);
}

void AnalyticsTotals::add(const AnalyticsTotals& o) {
  views += o.views;
  likes += o.likes;
  comments += o.comments;
  shares += o.shares;
  saves += o.saves;
  reach += o.reach;
}

double AnalyticsTotals::engagement() const { return likes + comments + shares + saves; }

// Reach wins over views when both are known: 30 engagements with a reach of 600 and 1000 views
// give 5, and with a reach of 0 they give 3. The tests above 0 also keep out a division by zero.
double AnalyticsTotals::engagement_rate() const {
  if (reach > 0) return engagement() / reach * 100;
  if (views > 0) return engagement() / views * 100;
  return 0;
}

std::string AnalyticsRow::line(std::string_view prefix) const {
  using namespace analytics_rules;
  std::string out(prefix);
  const auto add = [&](std::string_view field) {
    out += ',';
    out += field;
  };
  add(section);
  add(analytics_csv_field(label));
  add(analytics_csv_field(platform));
  add(whole_field(posts));
  // The order of these members must match the column order of the export's header line. A row
  // without totals still writes six empty fields, so the columns after them stay in place.
  for (const auto member : {&AnalyticsTotals::views, &AnalyticsTotals::likes, &AnalyticsTotals::comments,
                            &AnalyticsTotals::shares, &AnalyticsTotals::saves, &AnalyticsTotals::reach}) {
    add(whole_field(totals ? std::optional<double>((*totals).*member) : std::nullopt));
  }
  add(whole_field(engagement));
  add(engagement_rate && std::isfinite(*engagement_rate) ? fmt::format("{:.2f}", *engagement_rate) : "");
  add(whole_field(followers));
  add(whole_field(followers_delta));
  return out;
}

std::int64_t analytics_whole(double x) {
  if (!std::isfinite(x)) return 0;
  const double r = analytics_rules::round_half_away(x);
  // As a double this literal rounds up to 2^63, one more than the largest int64, so the comparison
  // must be >= to catch each value the cast could not hold. The lower bound, -2^63, is exact.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// 3.14159 becomes 314.159, then 314, then 3.14. A product that overflows, such as 1e307 * 100, is
// infinite and gives 0.
double analytics_two_decimals(double x) {
  const double r = analytics_rules::round_half_away(x * 100) / 100;
  return std::isfinite(r) ? r : 0;
}

// The text 5" reel, new is written as "5"" reel, new", while text without special characters is
// returned unchanged.
std::string analytics_csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<SystemTime> analytics_instant(std::string_view raw) {
  const std::string_view text = text::trim(raw);
  if (text.empty()) return std::nullopt;
  // Only the shape is tested here: ten bytes with a dash in fifth place get the midnight suffix,
  // and the parser then decides whether they form a real date.
  if (text.size() == 10 && text[4] == '-') return timefmt::parse_rfc3339(std::string(text) + "T00:00:00Z");
  return timefmt::parse_rfc3339(text);
}

std::string analytics_week_start(SystemTime instant) {
  const auto day = std::chrono::floor<date::days>(instant);
  const date::weekday w{day};
  // c_encoding counts Sunday as 0, so this is the number of days since Monday: Monday (1) gives 0,
  // Wednesday (3) gives 2 and Sunday (0) gives 6.
  const auto back = date::days{(w.c_encoding() + 6) % 7};
  return date::format("%Y-%m-%d", day - back);
}

std::string analytics_brand(std::string_view key) {
  if (key == "ig_post" || key == "ig_reel" || key == "ig_story" || key == "ig_carousel") return "instagram";
  if (key == "youtube_short") return "youtube";
  return std::string(key);
}

std::vector<std::pair<std::string, AnalyticsGroup>> analytics_sorted(
    std::unordered_map<std::string, AnalyticsGroup> groups) {
  std::vector<std::pair<std::string, AnalyticsGroup>> out(std::make_move_iterator(groups.begin()),
                                                          std::make_move_iterator(groups.end()));
  // Map keys are unique, so the last comparison settles every remaining tie and the result does
  // not depend on the hash map's iteration order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const double ea = a.second.totals.engagement(), eb = b.second.totals.engagement();
    if (ea != eb) return ea > eb;
    if (a.second.totals.views != b.second.totals.views) return a.second.totals.views > b.second.totals.views;
    if (a.second.posts != b.second.posts) return a.second.posts > b.second.posts;
    return a.first < b.first;
  });
  return out;
}

// No value and 0 mean different things to the caller: no value says the profile could not be
// loaded, 0 says that nothing was found on file.
std::optional<std::int64_t> analytics_channels_on_file(std::string_view kind, std::string_view id) {
  static const std::set<std::string, std::less<>> kChannelWords = {
      "instagram", "tiktok", "youtube", "twitter", "x", "facebook", "linkedin", "snapchat"};
  const auto profile = memory::load_profile(id);
  if (!profile) return std::nullopt;
  std::int64_t count = 0;
  for (const types::ProfileFact& fact : profile->facts) count += kChannelWords.contains(fact.key) ? 1 : 0;
  // The saved handles are a fallback for clients alone. One channel fact is enough to skip them,
  // so the two sources are never added together.
  if (count > 0 || kind != "client") return count;
  std::optional<brand_analyzer::BrandInput> input;
  try {
    input = brand_analyzer::saved_brand_input(id);
  } catch (const AppError&) {
    return 0;
  }
  if (!input) return 0;
  for (const auto* handle : {&input->instagram, &input->tiktok, &input->twitter, &input->youtube,
                             &input->linkedin, &input->facebook}) {
    if (*handle && !text::trim(**handle).empty()) ++count;
  }
  return count;
}

std::optional<SystemTime> analytics_post_instant(const planner::PlannedPost& post) {
  using analytics_rules::string_member;
  std::string chosen;
  if (auto published = string_member(post, "published_at"); published && !text::trim(*published).empty())
    chosen = std::move(*published);
  else
    chosen = string_member(post, "date").value_or("");
  if (text::trim(chosen).empty()) chosen = string_member(post, "created_at").value_or("");
  // The first text that is not blank is final even when it cannot be parsed: an unreadable
  // published_at gives no instant and does not fall back to the date.
  return analytics_instant(chosen);
}

// Days are fixed spans of 86,400 seconds, not calendar days, so the window starts at the same UTC
// time of day as now and not at midnight.
SystemTime AnalyticsWindow::start() const {
  return days ? now - std::chrono::seconds(*days * 86'400) : now;
}

// A post without a readable instant counts for all time but is outside a window with a length.
bool AnalyticsWindow::inside(const std::optional<SystemTime>& instant) const {
  if (!days) return true;
  return instant && start() <= *instant && *instant <= now;
}

bool AnalyticsWindow::in_previous(const std::optional<SystemTime>& instant) const {
  if (!days || !instant) return false;
  const SystemTime from = start();
  // With 30 days this reaches from 60 days back to 30 days back.
  return from - std::chrono::seconds(*days * 86'400) <= *instant && *instant <= from;
}

std::vector<std::pair<std::string, const nlohmann::ordered_json*>> analytics_entries(
    const planner::PlannedPost& post) {
  std::vector<std::pair<std::string, const nlohmann::ordered_json*>> out;
  const auto metrics = post.find("metrics");
  if (metrics == post.end() || !metrics->is_object()) return out;
  const auto per_platform = metrics->find("per_platform");
  if (per_platform == metrics->end() || !per_platform->is_object()) return out;
  // A planned post keeps its keys in stored order.
  for (auto it = per_platform->begin(); it != per_platform->end(); ++it) {
    if (it->is_object()) out.emplace_back(it.key(), &*it);
  }
  // Key order also decides ties in count_post: when two entries of one channel carry the same
  // stamp, the follower count of the later key stays.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

AnalyticsTotals analytics_post_totals(const planner::PlannedPost& post) {
  AnalyticsTotals totals;
  for (const auto& [key, snapshot] : analytics_entries(post)) totals.add_snapshot(*snapshot);
  return totals;
}

// An entry " IG_Reel " gives "ig_reel"; an entry "aggregator" on a post whose platform is "TikTok"
// gives "tiktok".
std::string analytics_format_key(std::string_view entry_key, const planner::PlannedPost& post) {
  std::string key = unicode::to_lower_full(text::trim(entry_key));
  if (key.empty() || key == "aggregator")
    key = unicode::to_lower_full(text::trim(analytics_rules::string_member(post, "platform").value_or("")));
  return key.empty() ? std::string("other") : key;
}

void AnalyticsBreakdown::count_post(const planner::PlannedPost& post) {
  using analytics_rules::number_at;
  using analytics_rules::string_member;
  const auto metrics = post.find("metrics");
  const bool has_metrics = metrics != post.end() && metrics->is_object();
  std::optional<std::string> metrics_at;
  if (has_metrics) {
    if (const auto at = metrics->find("at"); at != metrics->end() && at->is_string()) metrics_at = at->get<std::string>();
  }
  // The stamp must parse as an instant to be taken, but the greatest is found by comparing the
  // stored texts, not the parsed instants.
  if (metrics_at && analytics_instant(*metrics_at) && *metrics_at > metrics_stamp) metrics_stamp = *metrics_at;
  // An observation's stamp, as stored.
  const std::string stamp = metrics_at ? *metrics_at : string_member(post, "published_at").value_or("");

  // Remembers the channels this post has already been counted in. A post with the entries ig_post
  // and ig_reel adds 1 to each of the two formats but 1 in all to instagram, whose totals still
  // receive the figures of both.
  std::set<std::string> channels_counted;
  for (const auto& [key, snapshot] : analytics_entries(post)) {
    AnalyticsTotals entry;
    entry.add_snapshot(*snapshot);
    const std::string format = analytics_format_key(key, post);
    AnalyticsGroup& f = formats[format];
    f.label = format;
    f.posts += 1;
    f.totals.add(entry);
    const std::string channel = analytics_brand(format);
    AnalyticsGroup& c = channels[channel];
    c.label = channel;
    c.totals.add(entry);
    if (channels_counted.insert(channel).second) c.posts += 1;

    const std::optional<double> followers = number_at(*snapshot, "followers");
    const std::optional<double> change = number_at(*snapshot, "followers_delta");
    if (!followers && !change) continue;
    AnalyticsAudience& a = audiences[channel];
    // The first observation finds an empty stamp and is accepted; after that an equal or later
    // stamp replaces the one held. Posts may therefore arrive in any order of time.
    const bool older = !a.at.empty() && stamp < a.at;
    if (!older) {
      if (followers) a.followers = followers;
      a.at = stamp;
    }
    // A follower count is a level, so the latest one stands, but a change is a movement, so
    // changes add up whatever their age: 5 and then -2 give 3.
    if (change) a.followers_delta = a.followers_delta.value_or(0) + *change;
  }
}

std::optional<std::string> analytics_entity_arg(const nlohmann::json& args, const char* camel,
                                                const char* snake) {
  if (auto v = arg_str(args, camel)) return v;
  return arg_str(args, snake);
}

std::optional<std::string> analytics_entity_name(const types::Registry& registry, bool client,
                                                 std::string_view id) {
  // The first record with the id gives the name; an id found in the other list does not count.
  if (client) {
    for (const types::Client& c : registry.clients)
      if (c.id == id) return c.name;
  } else {
    for (const types::Talent& t : registry.talents)
      if (t.id == id) return t.name;
  }
  return std::nullopt;
}

std::string analytics_post_text(const planner::PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace zorv::first_party_mcp
