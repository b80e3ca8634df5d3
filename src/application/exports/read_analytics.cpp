/*
 * Answers how the published posts of one client or one talent performed in a chosen window.
 * h_read_analytics settles the entity and the window, then tally_posts walks the posts of the
 * entity's projects once and gathers everything the answer needs in a Tally. The helpers named
 * after parts of the answer each turn a piece of that Tally into JSON, and some sort or consume
 * their piece as they go. The absences are built last, because they depend on what the other parts
 * found. Sums stay unrounded until they are put into the answer.
 */
#include "exports/read_analytics.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "exports/analytics.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "tools/results.hpp"
#include "types/registry.hpp"

namespace zorv::first_party_mcp {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace read_analytics_detail {
namespace {

using Json = nlohmann::json;
using planner::PlannedPost;

// Monday comes first to match the weekday index that local_slot returns; changing one order means
// changing the other.
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Eight full days, or 691,200 seconds; freshness_text treats an age of exactly this length as
// stale.
constexpr std::int64_t kStaleSeconds = 8 * 86'400;

// One published post of the window as a candidate for the best posts.
struct Top {
  // Kept as text: published_at, or the post's date when that is blank. It is also the last
  // tie-breaker of the ranking.
  std::string at;
  std::string id;
  std::string platform;
  std::string caption;
  std::optional<std::string> url;
  double engagement = 0;
  double views = 0;
  AnalyticsTotals totals;
};

// The posts and summed engagement of one weekday and hour. tally_posts creates a slot only to
// count a post into it, so posts is at least 1 and best_times_json can divide by it.
struct Slot {
  double posts = 0;
  double engagement = 0;
};


Json whole(double x) { return Json(analytics_whole(x)); }
Json two(double x) { return Json(analytics_two_decimals(x)); }

// Runs of white space become one blank; longer than 140 characters: the first 139 and "…".
std::string display_caption(std::string_view caption) {
  std::string joined;
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < caption.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(caption, pos);
    if (text::is_white_space(cp)) {
      // The blank is only noted here and written before the next visible character, so leading and
      // trailing white space vanish: "  a \n b " becomes "a b".
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined += ' ';
    pending_blank = false;
    // Copies the character's original bytes, which next_code_point has just stepped over, so
    // nothing needs encoding again.
    joined.append(caption.substr(start, pos - start));
  }
  return text::truncate_chars_ellipsis_included(joined, 140);
}

// The value of the first `external_ids` key (byte order) that starts with "http".
std::optional<std::string> link_of(const PlannedPost& post) {
  const auto ids = post.find("external_ids");
  if (ids == post.end() || !ids->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto it = ids->begin(); it != ids->end(); ++it) {
    if (it->is_string()) entries.emplace_back(it.key(), it->get<std::string>());
  }
  // Makes the choice depend on the key names alone, not on the order in which the post's JSON
  // keeps its members.
  std::sort(entries.begin(), entries.end());
  for (const auto& [key, value] : entries) {
    // Values that are plain ids rather than links are passed over; the prefix test is
    // case-sensitive.
    if (value.starts_with("http")) return value;
  }
  return std::nullopt;
}

// Explains a post's rank by its largest act. With engagement 100 made of 40 likes, 10 comments, 40
// shares and 10 saves, shares win the tie and the text says they led with 40%. The average comes
// from the whole window, not just from the five posts shown.
std::string why(const Top& top, double average) {
  const double e = top.engagement;
  // Written as a negation so that NaN is caught too; past this point the division by e has a
  // positive divisor.
  if (!(e > 0)) {
    return top.views > 0 ? "no engagement reported; ranked on views" : "no metrics reported for this post";
  }
  // On a tie the later act wins: saves before shares before comments before likes.
  const std::pair<const char*, double> acts[] = {{"likes", top.totals.likes},
                                                 {"comments", top.totals.comments},
                                                 {"shares", top.totals.shares},
                                                 {"saves", top.totals.saves}};
  std::pair<const char*, double> driver = acts[0];
  for (const auto& act : acts) {
    // The >= is what lets a later entry win a tie, so the order of the array above matters.
    if (act.second >= driver.second) driver = act;
  }
  if (!(driver.second > 0)) return "no metrics reported for this post";
  std::string out = fmt::format("{} led ({}% of engagement)", driver.first, analytics_whole(driver.second / e * 100));
  if (average > 0) out += fmt::format(" \u00b7 {}\u00d7 the window average", analytics_two_decimals(e / average));
  return out;
}

// The local weekday (Monday 0) and hour of an instant, as the C library reads the zone.
std::pair<int, int> local_slot(SystemTime instant) {
  // floor rounds towards the past even for instants before 1970, where a plain cast would round
  // towards 1970.
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
  std::tm local{};
  ::localtime_r(&secs, &local);
  // tm_wday counts from Sunday 0, so Sunday becomes (0 + 6) % 7 = 6 and Monday (1 + 6) % 7 = 0.
  return {(local.tm_wday + 6) % 7, local.tm_hour};
}

Json totals_json(const AnalyticsTotals& t) {
  Json out = Json::object();
  out["comments"] = whole(t.comments);
  out["engagement"] = whole(t.engagement());
  out["engagementRate"] = two(t.engagement_rate());
  out["likes"] = whole(t.likes);
  out["reach"] = whole(t.reach);
  out["saves"] = whole(t.saves);
  out["shares"] = whole(t.shares);
  out["views"] = whole(t.views);
  return out;
}

// The one client or talent a read answers for.
struct Entity {
  // Chooses how owned_projects matches a project; kind carries the same choice as a word for
  // messages, the answer and the channel lookup.
  bool client = false;
  std::string kind;
  std::string id;
};

Entity entity_of(const Json& args) {
  const std::optional<std::string> client = analytics_entity_arg(args, "clientId", "client_id");
  const std::optional<std::string> talent = analytics_entity_arg(args, "talentId", "talent_id");
  // Refuses both ids together rather than preferring one, so a caller cannot mistake whose figures
  // it got.
  if (client && talent)
    throw AppError::client(400, "Pass clientId OR talentId - one read answers for one entity.");
  if (!client && !talent)
    throw AppError::client(
        400,
        "Analytics is a tab on a client and on a talent, never global. Pass clientId or talentId (ids come "
        "from list_clients / list_talents). A cross-client rollup averages every client into a figure nobody "
        "acts on, which is why it was removed.");
  return Entity{client.has_value(), client ? "client" : "talent", client ? *client : *talent};
}

// The window asked for: its length in days (none: all time) and its label.
struct WindowChoice {
  std::optional<std::int64_t> days;
  std::string label;
};

WindowChoice window_of(const Json& args) {
  // Without a window argument the read covers 30 days; a text other than the four accepted ones is
  // refused below, never rounded to the nearest.
  const std::string window_text = arg_str(args, "window").value_or("30");
  WindowChoice choice;
  if (window_text == "all") {
    choice.label = "all time";
  } else if (window_text == "30" || window_text == "60" || window_text == "90") {
    // stoll cannot throw here, because the text has just been matched against three fixed numbers.
    choice.days = std::stoll(window_text);
    choice.label = fmt::format("last {} days", *choice.days);
  } else {
    throw AppError::client(400, fmt::format("window must be 30, 60, 90 or \"all\" (got \"{}\").", window_text));
  }
  return choice;
}

// The ids of the projects of the entity, in registry order.
std::vector<std::string> owned_projects(const types::Registry& registry, const Entity& entity) {
  std::vector<std::string> projects;
  for (const types::Project& p : registry.projects) {
    // A project has one client but a list of talents, so the same project can count towards
    // several talents.
    const bool owned = entity.client ? p.client_id == entity.id
                                     : std::find(p.talent_ids.begin(), p.talent_ids.end(), entity.id) !=
                                           p.talent_ids.end();
    if (owned) projects.push_back(p.id);
  }
  return projects;
}

// What the published posts of the entity's projects add up to, in the window and before it.
struct Tally {
  // `outside` counts every published post not in the window, including those of the window before,
  // so a post can be in both previous_count and outside.
  double count = 0, previous_count = 0, outside = 0;
  AnalyticsTotals totals, previous_totals;
  AnalyticsBreakdown breakdown;
  // Keyed by local weekday (Monday 0) and hour, as local_slot returns them.
  std::map<std::pair<int, int>, Slot> slots;
  std::vector<Top> tops;
};

// The totals are passed in because tally_posts has already computed them for its sums.
Top top_of(const PlannedPost& post, const std::string& published, const AnalyticsTotals& post_totals) {
  Top top;
  top.at = !text::trim(published).empty() ? published : analytics_post_text(post, "date");
  top.id = analytics_post_text(post, "id");
  top.platform = analytics_post_text(post, "platform");
  top.caption = display_caption(analytics_post_text(post, "caption"));
  top.url = link_of(post);
  top.engagement = post_totals.engagement();
  top.views = post_totals.views;
  top.totals = post_totals;
  return top;
}

// Goes over every post of the projects once. A published post first gets its chance to count for
// the window before; if it lies outside the current window it is then counted as such and dropped,
// otherwise it feeds the breakdown, the time slots, the candidates and the totals.
Tally tally_posts(const std::vector<std::string>& projects, const AnalyticsWindow& window) {
  // localtime_r is not required to read the time zone setting itself, so tzset has to run before
  // the loops reach local_slot.
  Tally t;
  ::tzset();
  for (const std::string& project : projects) {
    for (const PlannedPost& post : planner::list_for_project(project)) {
      if (analytics_post_text(post, "status") != "published") continue;
      const std::optional<SystemTime> instant = analytics_post_instant(post);
      const AnalyticsTotals post_totals = analytics_post_totals(post);
      // Has to come before the check below, whose continue would skip the posts that the
      // comparison needs.
      if (window.in_previous(instant)) {
        t.previous_count += 1;
        t.previous_totals.add(post_totals);
      }
      if (!window.inside(instant)) {
        t.outside += 1;
        continue;
      }
      t.breakdown.count_post(post);

      const std::string published = analytics_post_text(post, "published_at");
      // Only published_at feeds the slots. The date that top_of falls back on is not used here, so
      // such a post still counts in the totals but not towards the best times.
      if (!text::trim(published).empty()) {
        if (const auto at = analytics_instant(published)) {
          // Operator [] starts a new slot at zero; a time that cannot be parsed never gets this
          // far and leaves no empty slot behind.
          Slot& slot = t.slots[local_slot(*at)];
          slot.posts += 1;
          slot.engagement += post_totals.engagement();
        }
      }
      // Every post of the window is kept, and top_posts_json cuts the list to five after sorting.
      t.tops.push_back(top_of(post, published, post_totals));

      t.count += 1;
      t.totals.add(post_totals);
    }
  }
  return t;
}

// The five best posts, most engagement first, each with why it ranks.
Json top_posts_json(std::vector<Top>& tops, double average) {
  // Sorts the caller's vector in place. Equal engagement falls back to views, so 120 with 900
  // views precedes 120 with 500; after that the greater date text comes first, compared as text,
  // and full ties keep the order of the tally.
  std::stable_sort(tops.begin(), tops.end(), [](const Top& a, const Top& b) {
    if (a.engagement != b.engagement) return a.engagement > b.engagement;
    if (a.views != b.views) return a.views > b.views;
    return a.at > b.at;
  });
  Json top_posts = Json::array();
  for (std::size_t i = 0; i < tops.size() && i < 5; ++i) {
    const Top& t = tops[i];
    Json row = Json::object();
    row["at"] = t.at.empty() ? Json(nullptr) : Json(t.at);
    row["caption"] = t.caption.empty() ? Json(nullptr) : Json(t.caption);
    row["channel"] = analytics_brand(t.platform);
    row["engagement"] = whole(t.engagement);
    row["engagementRate"] = two(t.totals.engagement_rate());
    row["format"] = t.platform;
    row["id"] = t.id;
    row["url"] = t.url ? Json(*t.url) : Json(nullptr);
    row["views"] = whole(t.views);
    row["why"] = why(t, average);
    top_posts.push_back(std::move(row));
  }
  return top_posts;
}

// A row per channel, each with the rows of its formats.
Json channels_json(AnalyticsBreakdown& breakdown) {
  // Both maps are moved out of the breakdown, so they must not be read after this call. Its
  // audiences and metrics stamp are left alone, because audience_json and freshness_text use them
  // later. The formats are sorted once and scanned again for each channel.
  const auto formats = analytics_sorted(std::move(breakdown.formats));
  Json channels = Json::array();
  for (const auto& [key, group] : analytics_sorted(std::move(breakdown.channels))) {
    Json format_rows = Json::array();
    for (const auto& [format_key, format] : formats) {
      // A format belongs to the channel whose key equals its brand, so formats and channels have
      // to be keyed through the same analytics_brand mapping.
      if (analytics_brand(format_key) != key) continue;
      Json row = Json::object();
      row["engagement"] = whole(format.totals.engagement());
      row["engagementRate"] = two(format.totals.engagement_rate());
      row["format"] = format.label;
      row["posts"] = whole(format.posts);
      format_rows.push_back(std::move(row));
    }
    Json row = Json::object();
    row["channel"] = key;
    row["engagement"] = whole(group.totals.engagement());
    row["engagementRate"] = two(group.totals.engagement_rate());
    row["formats"] = std::move(format_rows);
    row["posts"] = whole(group.posts);
    row["views"] = whole(group.totals.views);
    channels.push_back(std::move(row));
  }
  return channels;
}

// The three local weekday-and-hour slots with the best average engagement.
Json best_times_json(const std::map<std::pair<int, int>, Slot>& slots) {
  // Copied into a vector because a map cannot be ordered by its values.
  std::vector<std::pair<std::pair<int, int>, Slot>> slot_list(slots.begin(), slots.end());
  // Ranks by average, not by sum: two posts with 60 in total and one post with 30 both average 30,
  // and the slot with two posts wins as the better supported one.
  std::stable_sort(slot_list.begin(), slot_list.end(), [](const auto& a, const auto& b) {
    const double avg_a = a.second.engagement / a.second.posts, avg_b = b.second.engagement / b.second.posts;
    if (avg_a != avg_b) return avg_a > avg_b;
    if (a.second.posts != b.second.posts) return a.second.posts > b.second.posts;
    return a.first < b.first;  // weekday, then hour
  });
  Json best_times = Json::array();
  for (std::size_t i = 0; i < slot_list.size() && i < 3; ++i) {
    const auto& [when, slot] = slot_list[i];
    Json row = Json::object();
    row["avgEngagement"] = two(slot.engagement / slot.posts);
    row["day"] = std::string(kDays[static_cast<std::size_t>(when.first)]);
    row["hour"] = when.second;
    row["posts"] = whole(slot.posts);
    best_times.push_back(std::move(row));
  }
  return best_times;
}

// The channels' audience counts, most followers first; `any_followers` tells whether one has a count.
Json audience_json(const AnalyticsBreakdown& breakdown, bool& any_followers) {
  std::vector<std::pair<std::string, AnalyticsAudience>> audiences(breakdown.audiences.begin(),
                                                                   breakdown.audiences.end());
  std::sort(audiences.begin(), audiences.end(), [](const auto& a, const auto& b) {
    // The -1 puts a channel with no count below one that reports 0 followers.
    const double fa = a.second.followers.value_or(-1), fb = b.second.followers.value_or(-1);
    if (fa != fb) return fa > fb;
    return a.first < b.first;
  });
  Json audience = Json::array();
  any_followers = false;
  for (const auto& [channel, a] : audiences) {
    any_followers = any_followers || a.followers.has_value();
    Json row = Json::object();
    row["channel"] = channel;
    row["delta"] = a.followers_delta ? whole(*a.followers_delta) : Json(nullptr);
    row["followers"] = a.followers ? whole(*a.followers) : Json(nullptr);
    audience.push_back(std::move(row));
  }
  return audience;
}

// The change against the window before, or null when the window is all time or the one before
// had no posts.
Json change_json(const std::optional<std::int64_t>& days, const Tally& t) {
  Json change = nullptr;
  // Since the window before must have a post, the posts row is always present, so a change that is
  // not null is never an empty array.
  if (days && t.previous_count > 0) {
    change = Json::array();
    const std::pair<const char*, std::pair<double, double>> rows[] = {
        {"posts", {t.count, t.previous_count}},
        {"views", {t.totals.views, t.previous_totals.views}},
        {"reach", {t.totals.reach, t.previous_totals.reach}},
        {"engagement", {t.totals.engagement(), t.previous_totals.engagement()}},
        {"engagementRate", {t.totals.engagement_rate(), t.previous_totals.engagement_rate()}},
    };
    for (const auto& [metric, figures] : rows) {
      const auto [now_figure, previous] = figures;
      // A metric that is zero in both windows says nothing and gets no row.
      if (now_figure == 0 && previous == 0) continue;
      Json row = Json::object();
      row["delta"] = now_figure - previous;
      row["metric"] = metric;
      row["now"] = now_figure;
      // Left out when the earlier figure is 0, as no percentage exists then. For 150 now against
      // 120 before, delta is 30 and pct is 25; only pct is rounded.
      if (previous > 0) row["pct"] = two((now_figure - previous) / previous * 100);
      row["previous"] = previous;
      change.push_back(std::move(row));
    }
  }
  return change;
}

// How old the metrics are, with a warning when they are stale.
std::string freshness_text(const std::string& metrics_stamp, SystemTime now) {
  std::string freshness = "No metrics have been reported for these posts yet.";
  if (!metrics_stamp.empty()) {
    // The dereference relies on a metrics stamp that is not empty being text analytics_instant can
    // parse.
    const SystemTime pulled = *analytics_instant(metrics_stamp);
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now - pulled).count();
    // Whole days, rounded down, so 47 hours read as 1 day; a stamp later than now gives 0 instead
    // of a negative age.
    const std::int64_t d = std::max<std::int64_t>(s / 86'400, 0);
    freshness = s >= kStaleSeconds
                    ? fmt::format("Metrics were last pulled {} days ago - anything published since is not in these "
                                  "numbers, so this window is shorter than it looks.",
                                  d)
                    : fmt::format("Metrics last pulled {} ({} day{} ago).", metrics_stamp, d, d == 1 ? "" : "s");
  }
  return freshness;
}

// What the figures cannot show, and why.
struct AbsenceFacts {
  // The entity, label and name are references, so an AbsenceFacts must not outlive the objects it
  // was built from.
  const Entity& entity;
  const std::string& label;
  const std::string& name;
  // No value means unknown, which must not be read as zero: absences_json says that no channels
  // are on file only for a known 0.
  std::optional<std::int64_t> on_file;  // the channels on file, when known
  bool best_times_empty = true;
  bool any_followers = false;
};

Json absences_json(const Tally& t, const AbsenceFacts& facts) {
  const std::string& kind = facts.entity.kind;
  const std::optional<std::int64_t>& on_file = facts.on_file;
  Json absences = Json::array();
  if (on_file && *on_file == 0)
    absences.push_back(fmt::format(
        "No channels on file for this {} - nothing says where they post, so there is nothing to attribute "
        "performance to.",
        kind));
  if (t.count == 0) {
    // Tested first because posts outside the window prove that something was published, which the
    // two messages after it deny.
    if (t.outside > 0)
      absences.push_back(fmt::format("Nothing was published inside the {}; {} does have published posts outside "
                                     "it. Widen the window before concluding anything.",
                                     facts.label, facts.name));
    else if (on_file && *on_file > 0)
      absences.push_back(fmt::format(
          "Channels are on file but nothing has been published yet - this is an empty Planner, not a weak {}.",
          kind));
    else
      absences.push_back(fmt::format("Nothing has been published for {} yet.", facts.name));
  } else {
    // These checks are independent, so one answer can carry several of the sentences below.
    if (t.totals.engagement() == 0 && t.totals.views == 0) {
      const std::int64_t n = analytics_whole(t.count);
      absences.push_back(fmt::format("{} post{} published in this window and no performance numbers have come back "
                                     "for any of them yet. Nothing below is measured.",
                                     n, n == 1 ? "" : "s"));
    }
    if (t.totals.reach == 0)
      absences.push_back("No reach reported, so engagement rate is per 100 views rather than per 100 accounts reached.");
    if (facts.best_times_empty)
      absences.push_back(
          "No post in this window carries a publish time (only a calendar day), so there is no best-time signal.");
    if (!facts.any_followers)
      absences.push_back("No audience count came back for any channel, so follower growth is unknown.");
  }
  return absences;
}

Json window_json(const WindowChoice& choice, const AnalyticsWindow& window) {
  Json out = Json::object();
  out["days"] = choice.days ? Json(*choice.days) : Json(nullptr);
  // start() is called only when the window has a length; all time has no first instant, and the
  // answer says null.
  out["from"] = choice.days ? Json(timefmt::rfc3339(window.start())) : Json(nullptr);
  out["label"] = choice.label;
  out["to"] = timefmt::rfc3339(window.now);
  return out;
}

}  // namespace
}  // namespace read_analytics_detail

nlohmann::json h_read_analytics(const nlohmann::json& args) {
  using namespace read_analytics_detail;
  // Both argument checks run before the registry is loaded, so a malformed request is refused
  // without reading any records.
  const Entity entity = entity_of(args);
  const WindowChoice choice = window_of(args);

  const types::Registry registry = registry::load_registry();
  const std::optional<std::string> name = analytics_entity_name(registry, entity.client, entity.id);
  // Stops an unknown id here; otherwise it would own no projects and look like an entity that has
  // published nothing.
  if (!name) throw AppError::client(404, fmt::format("No {} \"{}\" in this workspace.", entity.kind, entity.id));
  const std::vector<std::string> projects = owned_projects(registry, entity);
  // The clock is read once, so the window's limits, the age of the metrics and the reported end
  // all refer to the same instant.
  const AnalyticsWindow window{choice.days, clock().now_utc()};

  Tally tally = tally_posts(projects, window);
  // Zero for an empty window, which avoids dividing by zero and makes why() leave out the
  // comparison with the average.
  const double average = tally.count > 0 ? tally.totals.engagement() / tally.count : 0;
  Json top_posts = top_posts_json(tally.tops, average);
  Json channels = channels_json(tally.breakdown);
  Json best_times = best_times_json(tally.slots);
  bool any_followers = false;
  Json audience = audience_json(tally.breakdown, any_followers);
  Json change = change_json(choice.days, tally);
  const std::optional<std::int64_t> on_file = analytics_channels_on_file(entity.kind, entity.id);
  const std::string freshness = freshness_text(tally.breakdown.metrics_stamp, window.now);
  // Has to follow audience_json, which sets any_followers, and precede the moves below, because
  // best_times is still inspected here.
  Json absences = absences_json(
      tally, AbsenceFacts{entity, choice.label, *name, on_file, best_times.empty(), any_followers});

  Json out = Json::object();
  out["absences"] = std::move(absences);
  out["audience"] = std::move(audience);
  out["bestTimes"] = std::move(best_times);
  out["change"] = std::move(change);
  out["channels"] = std::move(channels);
  out["freshness"] = freshness;
  out["posts"] = whole(tally.count);
  out["scope"] = Json{{"id", entity.id}, {"kind", entity.kind}, {"name", *name}};
  out["topPosts"] = std::move(top_posts);
  out["totals"] = totals_json(tally.totals);
  out["window"] = window_json(choice, window);
  return out;
}

}  // namespace zorv::first_party_mcp
