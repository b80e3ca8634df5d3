/*
 * Writes one client's media plan as Markdown, keeping figures measured from stored records apart
 * from projected ones copied from the request. Control enters at the tool handler at the end,
 * which checks the client and the window, gathers the records and passes pointers to them to the
 * document builder. The helpers before it turn arguments, profile facts and planner posts into
 * rows. Channels come from three declared sources and from posts that went out, merged by a fixed
 * precedence. Window and flight dates are compared as text, which works because they are first
 * required to be in padded form.
 */
#include "exports/media_plan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_render/markup.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "research/social_handle.hpp"
#include "core/time.hpp"
#include "registry/clients.hpp"
#include "store/fsutil.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "types/cards.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp::media_plan {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace media_plan_detail {
namespace {

using Json = nlohmann::json;
using planner::PlannedPost;

constexpr std::size_t kMaxFlights = 200;

// The declared-handle keys and their channels, in the order a map is read.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kHandleKeys = {{
    {"instagram", "instagram"},
    {"tiktok", "tiktok"},
    {"youtube", "youtube"},
    {"facebook", "facebook"},
    {"linkedin", "linkedin"},
    {"x", "x"},
    {"twitter", "x"},
    {"snapchat", "snapchat"},
}};

// The order is a precedence: when two keys hold the same text, audience_lines keeps the label of
// the earlier one. The last two share a label, so two "Audience" lines can appear when their texts
// differ.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAudienceKeys = {{
    {"target_demographics", "Demographics"},
    {"target_lifestyle", "Lifestyle"},
    {"target_values", "Values"},
    {"target_behavior", "Behavior"},
    {"target_audience", "Audience"},
    {"audience", "Audience"},
}};

// Matches exactly, so the caller trims and lowercases first. The returned view points into the
// constant table and stays valid after `key` is gone.
std::optional<std::string_view> handle_channel(std::string_view key) {
  for (const auto& [k, channel] : kHandleKeys)
    if (k == key) return channel;
  return std::nullopt;
}

// The view points into the post, so it holds only while the post is alive and the field unchanged.
// A missing field and one that is not text both read as empty.
std::string_view view_of(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

std::string text_of(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON number's text as the JSON writer prints it.
template <class J>
std::string number_text(const J& value) {
  return value.dump();
}

// An absent result means "not reported" and stays distinct from 0 all the way to the table, where
// it prints as an empty cell.
std::optional<double> finite_number(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Adds what was reported: 2 and 3 give 5, absent and 5 give 5, and two absent values stay absent
// instead of becoming 0.
std::optional<double> combine(const std::optional<double>& a, const std::optional<double>& b) {
  if (a && b) return *a + *b;
  return a ? a : b;
}

// The `per_platform` object of the post's metrics when it is a non-empty object.
const nlohmann::ordered_json* per_platform_of(const PlannedPost& post) {
  // The pointer returned refers to the post's own JSON, so the post has to outlive it.
  const auto metrics = post.find("metrics");
  if (metrics == post.end() || !metrics->is_object()) return nullptr;
  const auto per_platform = metrics->find("per_platform");
  if (per_platform == metrics->end() || !per_platform->is_object() || per_platform->empty()) return nullptr;
  return &*per_platform;
}

std::string join(const std::vector<std::string>& parts, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += glue;
    out += parts[i];
  }
  return out;
}

// Callers come here after the padded parse has failed. Text the looser parse accepts is therefore
// a real date in another form and gets the first wording; anything else gets the second.
std::string date_error(std::string_view what, std::string_view text) {
  if (timefmt::parse_calendar_date(text))
    return fmt::format("{} must be a date as YYYY-MM-DD (got \"{}\").", what, text);
  return fmt::format("{} must be YYYY-MM-DD (got \"{}\").", what, text);
}

}  // namespace
}  // namespace media_plan_detail

using namespace media_plan_detail;

// ---- inputs ----

std::string echo_value(const nlohmann::json* value) {
  // Null, arrays and objects give an empty text, as if the field were absent. Numbers are echoed
  // without rounding or units, so 1.5 stays "1.5".
  if (!value) return {};
  if (value->is_string()) return std::string(text::trim(value->get_ref<const std::string&>()));
  if (value->is_number()) return number_text(*value);
  if (value->is_boolean()) return value->get<bool>() ? "yes" : "no";
  return {};
}

std::string echo_value(const nlohmann::json& value) { return echo_value(&value); }

// A missing or non-array `flights` means no rows, while one bad row refuses the whole request and
// names its index. The values stay text because the plan repeats them and calculates nothing from
// them.
std::vector<Flight> parse_flights(const nlohmann::json& args) {
  std::vector<Flight> out;
  if (!args.is_object()) return out;
  const auto list = args.find("flights");
  if (list == args.end() || !list->is_array()) return out;
  if (list->size() > kMaxFlights)
    throw AppError::client(400, fmt::format("flights is longer than {} rows - that is a spreadsheet, not a plan.",
                                            kMaxFlights));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& row = (*list)[i];
    if (!row.is_object()) throw AppError::client(400, fmt::format("flights[{}] is not an object.", i));
    // An absent key becomes the null pointer that echo_value reads as empty.
    const auto field = [&](const char* key) {
      const auto it = row.find(key);
      return echo_value(it == row.end() ? nullptr : &*it);
    };
    // These initialisers must follow the member order of Flight: each value is text, so a swapped
    // pair would still compile.
    Flight f{field("channel"), field("start"),       field("end"),        field("budget"),
             field("reach"),   field("frequency"),   field("impressions"), field("notes")};
    // An empty date is allowed and skips the check. A bad start in the third row is reported as
    // flights[2].start.
    for (const auto& [name, value] : {std::pair{"start", &f.start}, std::pair{"end", &f.end}}) {
      if (!value->empty() && !timefmt::parse_padded_calendar_date(*value))
        throw AppError::client(400, fmt::format("flights[{}].{}", i, date_error(name, *value)));
    }
    // Both texts passed the padded check, so comparing them as text compares them as dates:
    // "2025-09-30" sorts before "2025-10-01". Equal dates are accepted.
    if (!f.start.empty() && !f.end.empty() && f.start > f.end)
      throw AppError::client(400, fmt::format("flights[{}] start ({}) is after end ({}).", i, f.start, f.end));
    // A row without a usable value, such as {} or {"budget": null}, is dropped so that it does not
    // print as an empty table line. It still counts towards the indexes in the messages.
    if (f == Flight{}) continue;
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::string> normalize_handle(std::string_view raw) {
  // The research jobs' rule, so that the plan and the jobs name one account for one link.
  std::optional<std::string> handle = research::social_handle::normalize_handle(raw);
  if (!handle) return std::nullopt;
  return "@" + *handle;
}

// The first usable handle for a channel wins. The handle is checked before the channel, so an
// unusable value does not claim it: a bad "twitter" entry followed by a good "x" entry still gives
// an x row.
void push_declared(std::vector<ChannelRow>& rows, std::string_view channel, std::string_view raw) {
  std::optional<std::string> handle = normalize_handle(raw);
  if (!handle) return;
  for (const ChannelRow& row : rows)
    if (row.channel == channel) return;
  rows.push_back(ChannelRow{std::string(channel), std::move(handle), "declared", false});
}

// Facts are read in profile order, so of two keys for one channel, such as "x" and "twitter", the
// earlier fact with a usable handle is kept.
std::vector<ChannelRow> declared_from_facts(const std::vector<types::ProfileFact>& facts) {
  std::vector<ChannelRow> rows;
  for (const types::ProfileFact& fact : facts) {
    const auto channel = handle_channel(text::to_ascii_lowercase(text::trim(fact.key)));
    if (!channel) continue;
    // The conditional yields a temporary string that lives until the call ends. That is long
    // enough, because push_declared stores copies and no views.
    push_declared(rows, *channel, fact.value.is_string() ? fact.value.get_ref<const std::string&>() : std::string());
  }
  return rows;
}

std::vector<ChannelRow> declared_from_map(const nlohmann::json& value) {
  std::vector<ChannelRow> rows;
  if (!value.is_object()) return rows;
  // Walks the constant key list and not the map, so the precedence does not depend on the input:
  // "x" is tried before "twitter".
  for (const auto& [key, channel] : kHandleKeys) {
    const auto it = value.find(std::string(key));
    if (it != value.end() && it->is_string()) push_declared(rows, channel, it->get_ref<const std::string&>());
  }
  return rows;
}

std::vector<ChannelRow> declared_from_client(const types::Client& client) {
  std::vector<ChannelRow> rows;
  // Each pair holds the address of an optional text, so `*value` is the optional and `**value` its
  // content. The record's twitter field feeds the channel "x".
  for (const auto& [value, channel] :
       {std::pair{&client.instagram, "instagram"}, std::pair{&client.tiktok, "tiktok"},
        std::pair{&client.twitter, "x"}, std::pair{&client.youtube, "youtube"}}) {
    if (*value) push_declared(rows, channel, **value);
  }
  return rows;
}

// Precedence is facts, then brand input, then the client record, and it works on whole rows: a
// later source fills missing channels but never changes a row already there. Facts with instagram
// and a client record with instagram and tiktok give the facts' instagram row followed by the
// record's tiktok row.
std::vector<ChannelRow> declared_channels(const std::vector<ChannelRow>& facts,
                                          const std::vector<ChannelRow>& brand_input,
                                          const std::vector<ChannelRow>& client) {
  std::vector<ChannelRow> out = facts;
  for (const auto* source : {&brand_input, &client}) {
    for (const ChannelRow& row : *source) {
      const bool known = std::any_of(out.begin(), out.end(), [&](const ChannelRow& r) { return r.channel == row.channel; });
      if (!known) out.push_back(row);
    }
  }
  return out;
}

// Lists the channels of posts that went out, in order of first appearance and without duplicates.
// Dates are not looked at, so a post outside the plan's window still marks its channel.
std::vector<std::string> observed_channels(const std::vector<planner::PlannedPost>& posts) {
  std::vector<std::string> out;
  for (const PlannedPost& post : posts) {
    const std::string_view raw = text::trim(view_of(post, "status"));
    // The two lengths spare other statuses the lowercase copy. They belong to the words compared
    // below, so accepting another status means changing both conditions.
    if (raw.size() != 9 && raw.size() != 6) continue;  // neither "published" nor "posted"
    const std::string status = text::to_ascii_lowercase(raw);
    if (status != "published" && status != "posted") continue;
    const std::optional<std::string> channel = brand_of(view_of(post, "platform"));
    if (channel && std::find(out.begin(), out.end(), *channel) == out.end()) out.push_back(*channel);
  }
  return out;
}

// A declared channel that was also observed keeps its handle and source and just gains the posted
// flag. One that was observed but not declared is added without a handle.
std::vector<ChannelRow> merge_channels(std::vector<ChannelRow> rows, const std::vector<std::string>& observed) {
  for (const std::string& channel : observed) {
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const ChannelRow& r) { return r.channel == channel; });
    if (it != rows.end())
      it->posted = true;
    else
      rows.push_back(ChannelRow{channel, std::nullopt, "observed", true});
  }
  // Sorting comes last because observed channels were appended at the end. Rows of equal rank keep
  // their order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ChannelRow& a, const ChannelRow& b) { return channel_rank(a.channel) < channel_rank(b.channel); });
  return rows;
}

// Folds platform ids and post formats into one channel: "ig_reel" and "ig_story" both give
// "instagram". The match is exact, case included. An unknown id gives nothing, and the caller
// decides what follows: observed_channels skips the post, while organic_by_channel tries the
// post's platform next.
std::optional<std::string> brand_of(std::string_view t) {
  if (t == "instagram" || t == "ig_post" || t == "ig_reel" || t == "ig_story" || t == "ig_carousel") return "instagram";
  if (t == "tiktok") return "tiktok";
  if (t == "youtube" || t == "youtube_short") return "youtube";
  if (t == "snapchat") return "snapchat";
  if (t == "facebook") return "facebook";
  if (t == "linkedin") return "linkedin";
  if (t == "x" || t == "twitter") return "x";
  return std::nullopt;
}

namespace {
struct ChannelName {
  std::string_view key;
  std::string_view label;
};
// The order matters as well as the labels: channel_rank returns the position here, so moving an
// entry moves that channel's row in the document.
constexpr std::array<ChannelName, 7> kChannels = {{{"instagram", "Instagram"},
                                                   {"tiktok", "TikTok"},
                                                   {"snapchat", "Snapchat"},
                                                   {"youtube", "YouTube"},
                                                   {"facebook", "Facebook"},
                                                   {"linkedin", "LinkedIn"},
                                                   {"x", "X"}}};
}  // namespace

std::string brand_label(std::string_view channel) {
  for (const ChannelName& c : kChannels)
    if (c.key == channel) return std::string(c.label);
  return std::string(channel);
}

// A channel that is not listed gets the rank one past the last entry, here 7, and so sorts after
// the listed ones.
int channel_rank(std::string_view channel) {
  for (std::size_t i = 0; i < kChannels.size(); ++i)
    if (kChannels[i].key == channel) return static_cast<int>(i);
  return static_cast<int>(kChannels.size());
}

// Names the format where brand_label names the channel: a post on "ig_reel" shows as "Reel" in the
// calendar, while its numbers are listed under "Instagram". An id without a label is returned
// unchanged.
std::string platform_label(std::string_view p) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLabels = {{
      {"ig_post", "IG Post"},
      {"ig_reel", "Reel"},
      {"ig_story", "IG Story"},
      {"ig_carousel", "IG Carousel"},
      {"youtube_short", "YT Shorts"},
      {"youtube", "YouTube"},
      {"tiktok", "TikTok"},
      {"snapchat", "Snapchat"},
      {"facebook", "Facebook"},
      {"linkedin", "LinkedIn"},
      {"x", "X"},
  }};
  for (const auto& [key, label] : kLabels)
    if (key == p) return std::string(label);
  return std::string(p);
}

// Flattens a value recursively; no result means there is nothing to show. Empty parts vanish at
// each level, so a list of nulls and blanks counts as empty itself. For example, {"age_range":
// [25, 34], "city": " "} becomes "age range: 25, 34": the blank city is dropped and the underscore
// in the key turns into a space.
std::optional<std::string> fact_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_number()) return number_text(value);
  if (value.is_string()) {
    std::string t(text::trim(value.get_ref<const std::string&>()));
    return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
  }
  std::vector<std::string> parts;
  if (value.is_array()) {
    for (const nlohmann::json& element : value)
      if (auto t = fact_text(element)) parts.push_back(std::move(*t));
    if (parts.empty()) return std::nullopt;
    return join(parts, ", ");
  }
  if (value.is_object()) {
    // nlohmann::json keeps an object's keys in ascending byte order.
    for (auto it = value.begin(); it != value.end(); ++it) {
      const auto t = fact_text(*it);
      if (!t) continue;
      std::string key = it.key();
      std::replace(key.begin(), key.end(), '_', ' ');
      parts.push_back(fmt::format("{}: {}", key, *t));
    }
    if (parts.empty()) return std::nullopt;
    return join(parts, "; ");
  }
  return std::nullopt;
}

// Produces at most one line per audience key, in the order of kAudienceKeys and not of the facts.
// `used` holds the texts already shown, so text repeated under a second key is left out.
std::vector<AudienceLine> audience_lines(const std::vector<types::ProfileFact>& facts,
                                         const std::optional<std::string>& brand_audience) {
  std::set<std::string> used;
  std::vector<AudienceLine> out;
  for (const auto& [key, label] : kAudienceKeys) {
    const auto fact = std::find_if(facts.begin(), facts.end(), [&](const types::ProfileFact& f) {
      return text::to_ascii_lowercase(text::trim(f.key)) == key;
    });
    if (fact == facts.end()) continue;
    std::optional<std::string> t = fact_text(fact->value);
    if (!t) continue;
    // The set takes its own copy in the condition, before the text is moved into the line.
    if (used.insert(*t).second) out.emplace_back(std::string(label), std::move(*t));
  }
  // Comes last, so when the brand input repeats a fact's text, the fact's more specific label is
  // kept.
  if (brand_audience) {
    std::string t(text::trim(*brand_audience));
    if (!t.empty() && used.insert(t).second) out.emplace_back("Audience", std::move(t));
  }
  return out;
}

// Both bounds are inclusive and an empty one is open: from "2025-03-01" with no end, a post on
// that day is in and one on "2025-02-28" is out. A post without a date cannot be placed, so it
// passes only when neither bound is set.
bool in_window(const planner::PlannedPost& post, std::string_view from, std::string_view to) {
  const auto it = post.find("date");
  const std::string_view date =
      it != post.end() && it->is_string() ? text::trim(it->get_ref<const std::string&>()) : std::string_view();
  if (date.empty()) return from.empty() && to.empty();
  // The bounds are in padded form, so the post's date has to be too: as text, "2025-3-7" would
  // sort after "2025-12-01".
  const std::string day = timefmt::padded_date_text(date);
  return (from.empty() || day >= from) && (to.empty() || day <= to);
}

// Sums reported metrics per label, with rows in the order their labels first appear in `posts`.
// Posts without per-platform metrics add no row, so an empty result means nothing was reported.
std::vector<OrganicRow> organic_by_channel(const std::vector<const planner::PlannedPost*>& posts) {
  std::vector<OrganicRow> rows;
  for (const PlannedPost* post : posts) {
    const nlohmann::ordered_json* per_platform = per_platform_of(*post);
    if (!per_platform) continue;
    std::vector<std::pair<std::string, const nlohmann::ordered_json*>> entries;
    for (auto it = per_platform->begin(); it != per_platform->end(); ++it)
      if (it->is_object()) entries.emplace_back(it.key(), &*it);
    // The ordered JSON keeps its keys as they were stored. Sorting them makes the row order
    // independent of how a post was saved.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string platform = text_of(*post, "platform");
    for (const auto& [key, v] : entries) {
      std::optional<std::string> channel = brand_of(key);
      if (!channel) channel = brand_of(platform);
      // The label falls back in steps: the entry's key as a channel, the post's platform as a
      // channel, the raw key, and for an empty key the raw platform. The key "ig_reel" gives
      // "Instagram", and an unknown key on a tiktok post gives "TikTok".
      const std::string label = channel ? brand_label(*channel) : (key.empty() ? platform : key);
      const std::optional<double> views = finite_number(*v, "views");
      const std::optional<double> reach = finite_number(*v, "reach");
      std::optional<double> engagement;
      // Adds the actions that were reported: 10 likes and 2 saves with the other two absent give
      // 12. With none of the four, engagement stays absent.
      for (const char* act : {"likes", "comments", "shares", "saves"}) engagement = combine(engagement, finite_number(*v, act));
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const OrganicRow& r) { return r.label == label; });
      if (row == rows.end()) {
        rows.push_back(OrganicRow{label, 1, views, reach, engagement});
        continue;
      }
      row->posts += 1;
      row->views = combine(row->views, views);
      row->reach = combine(row->reach, reach);
      row->engagement = combine(row->engagement, engagement);
    }
  }
  return rows;
}

// ---- the document ----

namespace {

// The text escaped for a table cell, appended. Trimming first trims the same characters as
// trimming last: escapes add none, and the line breaks that become blanks at either end are
// white space already.
void cell_into(std::string& out, std::string_view text) {
  for (char c : text::trim(text)) {
    // Backslashes are doubled so that one standing before a pipe cannot undo the pipe's own
    // escape. Line breaks become blanks because a table row has to stay on one line.
    if (c == '\\')
      out += "\\\\";
    else if (c == '|')
      out += "\\|";
    else if (c == '\r' || c == '\n')
      out += ' ';
    else
      out += c;
  }
}

// "| a | b |" with every cell escaped, and a line feed.
template <class Cells>
void row_into(std::string& out, const Cells& cells) {
  out += '|';
  for (const auto& c : cells) {
    out += ' ';
    cell_into(out, c);
    out += " |";
  }
  out += '\n';
}

// Headers are written unescaped, so they must be fixed texts without pipes. Two headers A and B
// give "| A | B |" and below it "| --- | --- |".
void header_into(std::string& out, std::initializer_list<std::string_view> headers) {
  out += "| ";
  bool first = true;
  for (std::string_view h : headers) {
    if (!first) out += " | ";
    out += h;
    first = false;
  }
  out += " |\n|";
  for (std::size_t i = 0; i < headers.size(); ++i) out += " --- |";
  out += '\n';
}

}  // namespace

std::string cell(std::string_view text) {
  std::string out;
  cell_into(out, text);
  return out;
}

std::vector<std::string> table(const std::vector<std::string>& headers,
                               const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> lines;
  lines.push_back("| " + join(headers, " | ") + " |");
  lines.push_back("| " + join(std::vector<std::string>(headers.size(), "---"), " | ") + " |");
  for (const auto& row : rows) {
    std::string line;
    row_into(line, row);
    // row_into ends its row with a line feed, while the lines returned here carry none.
    line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// Absent gives an empty cell and a reported zero gives "0". Whole values lose their decimals, so
// 1200.0 prints as "1200" and 2.5 as "2.5".
std::string fmt_metric(const std::optional<double>& value) {
  if (!value) return {};
  const double v = *value;
  if (std::trunc(v) == v) {
    // Converting a double outside the 64-bit range is undefined behaviour, so the limits are
    // tested first. As a double, this literal rounds up to 2^63, one more than the largest
    // integer, which is why the test is >= and not >.
    if (v >= 9223372036854775807.0) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (v <= -9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(v));
  }
  char buf[512];
  // Fixed notation keeps small fractions free of exponents: 0.0000001 prints in that form and not
  // as 1e-07.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

// Depends on its inputs alone; the preparation date is passed in as well. The measured and
// projected halves are written separately, and no figure of one enters the other. A section
// without data prints a sentence saying so, so that a gap is not mistaken for a zero.
std::string build_media_plan(const MediaPlanInputs& in) {
  static const std::vector<types::ProfileFact> kNoFacts;
  static const std::vector<ChannelRow> kNoChannels;
  static const std::vector<planner::PlannedPost> kNoPosts;
  static const std::vector<Flight> kNoFlights;
  // A null pointer in the inputs counts as an empty list. The static empties give these references
  // something that outlives the call.
  const auto& facts = in.facts ? *in.facts : kNoFacts;
  const auto& channels = in.channels ? *in.channels : kNoChannels;
  const auto& posts = in.posts ? *in.posts : kNoPosts;
  const auto& flights = in.flights ? *in.flights : kNoFlights;

  // Holds views and a pointer into the posts, so sorting moves small records and copies no post.
  // The posts must stay unchanged until the text is built.
  struct Dated {
    std::string_view date, time;
    const PlannedPost* post;
  };
  std::vector<Dated> calendar;
  for (const PlannedPost& post : posts)
    if (in_window(post, in.from, in.to)) calendar.push_back({view_of(post, "date"), view_of(post, "time"), &post});
  // Posts with the same date and time keep their planner order, and those without a date come
  // first because their text is empty. The order also reaches organic_by_channel, where it decides
  // which label gets the first row.
  std::stable_sort(calendar.begin(), calendar.end(), [](const Dated& a, const Dated& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.time < b.time;
  });
  std::vector<const PlannedPost*> in_order;
  in_order.reserve(calendar.size());
  for (const Dated& d : calendar) in_order.push_back(d.post);
  const std::vector<OrganicRow> organic = organic_by_channel(in_order);
  const std::vector<AudienceLine> audience = audience_lines(facts, in.brand_audience);
  // With one bound set the line shows that date alone; with both it reads like "2025-03-01 to
  // 2025-03-31". With neither, the line is left out.
  std::vector<std::string> window_parts;
  if (!in.from.empty()) window_parts.push_back(in.from);
  if (!in.to.empty()) window_parts.push_back(in.to);
  const std::string window = join(window_parts, " to ");

  // Every line ends with a line feed, so the text ends with exactly one.
  std::string out;
  out.reserve(2048 + calendar.size() * 64);
  const auto add = [&](std::initializer_list<std::string_view> lines) {
    for (std::string_view l : lines) {
      out += l;
      out += '\n';
    }
  };

  out += fmt::format("# {} - {}\n", in.title.empty() ? std::string("Media plan") : in.title, in.client_name);
  if (!window.empty()) add({window});
  out += fmt::format("Prepared {}\n", in.prepared);
  add({"", "## What we have measured", "",
       "These figures are from this client's records in Zorv. They are organic results of posts that already went "
       "out. They are not a forecast.",
       "", "### Audience", ""});
  if (audience.empty()) {
    add({"No audience notes on file.", ""});
  } else {
    for (const auto& [label, text] : audience) out += fmt::format("- {}: {}\n", label, text);
    add({""});
  }

  add({"### Channels", ""});
  if (channels.empty()) {
    add({"No channels on file.", ""});
  } else {
    header_into(out, {"Channel", "Handle", "How we know", "Posted"});
    for (const ChannelRow& c : channels) {
      const std::string label = brand_label(c.channel);
      // Any source other than "declared" gets the wording for observed channels, so a new kind of
      // source needs its own case here.
      row_into(out, std::initializer_list<std::string_view>{
                        label, c.handle ? std::string_view(*c.handle) : std::string_view(),
                        c.source == "declared" ? "handle on file" : "posts went out here", c.posted ? "yes" : "no"});
    }
    add({""});
  }

  add({"### Organic calendar", ""});
  if (calendar.empty()) {
    add({"No planned posts in this range.", ""});
  } else {
    header_into(out, {"Date", "Time", "Channel", "Status", "Project"});
    for (const Dated& d : calendar) {
      const std::string label = platform_label(view_of(*d.post, "platform"));
      row_into(out, std::initializer_list<std::string_view>{d.date, d.time, label, view_of(*d.post, "status"),
                                                            view_of(*d.post, "project_title")});
    }
    add({""});
  }

  add({"### Organic performance", ""});
  if (organic.empty()) {
    add({"No organic metrics on file for this range. Empty, not zero.", ""});
  } else {
    add({"Organic, already achieved. Empty cells were not reported.", ""});
    header_into(out, {"Channel", "Posts with numbers", "Views", "Reach", "Engagement"});
    for (const OrganicRow& o : organic)
      row_into(out, std::vector<std::string>{o.label, std::to_string(o.posts), fmt_metric(o.views),
                                             fmt_metric(o.reach), fmt_metric(o.engagement)});
    add({""});
  }

  add({"## What you have projected", "",
       "These figures were supplied in the request. Zorv computed none of them. They are not mixed with the measured "
       "table above. Zorv has no paid-media data.",
       ""});
  if (flights.empty()) {
    add({"None stated. Zorv does not invent reach, frequency, budget or impressions.", ""});
  } else {
    header_into(out, {"Channel", "Flight", "Budget", "Reach", "Frequency", "Impressions", "Notes"});
    for (const Flight& f : flights) {
      // A flight with one date shows that date alone. With neither, `f.end` is empty and so is the
      // cell.
      const std::string span = !f.start.empty() && !f.end.empty() ? fmt::format("{} to {}", f.start, f.end)
                               : !f.start.empty()                 ? f.start
                                                                  : f.end;
      row_into(out, std::initializer_list<std::string_view>{f.channel, span, f.budget, f.reach, f.frequency,
                                                            f.impressions, f.notes});
    }
    add({""});
  }
  // The closing sentences are repeated word for word as `provenance` in the tool's result, so a
  // change here belongs there too.
  add({"---", "",
       "Measured figures are from this client's records in Zorv. Projected figures are copied from the request. Zorv "
       "computed none of them."});
  return out;
}

// ---- the tool ----

nlohmann::json h_export_media_plan(const nlohmann::json& args) {
  // Where the file goes.
  const std::string project = resolve_project(args);

  // The client id.
  std::optional<std::string> client_id = arg_str(args, "clientId");
  if (!client_id) client_id = arg_str(args, "client_id");
  if (!client_id) throw AppError::client(400, "A media plan is for one client. Pass clientId from list_clients.");

  // The window.
  const std::string from = arg_str(args, "from").value_or("");
  const std::string to = arg_str(args, "to").value_or("");
  // Written in full, so that the window and the posts' dates compare as texts of one form.
  if (!from.empty() && !timefmt::parse_padded_calendar_date(from)) throw AppError::client(400, date_error("from", from));
  if (!to.empty() && !timefmt::parse_padded_calendar_date(to)) throw AppError::client(400, date_error("to", to));
  // Both bounds are already known to be padded, so text order is date order. Equal bounds pass and
  // give a window of one day.
  if (!from.empty() && !to.empty() && from > to)
    throw AppError::client(400, fmt::format("from ({}) is after to ({}).", from, to));

  // The client among the active organisation's.
  const std::optional<std::string> org = workspace::active_org_in(fsutil::data_root());
  const std::vector<types::ClientCard> cards =
      registry::clients::list_clients(org ? std::optional<std::string_view>(*org) : std::nullopt);
  // The id has to be found in the active organisation's list before get_client runs, because that
  // call receives the id alone and no organisation.
  const auto card = std::find_if(cards.begin(), cards.end(), [&](const types::ClientCard& c) { return c.id == *client_id; });
  if (card == cards.end())
    throw AppError::client(
        404, fmt::format("No client \"{}\" in this workspace - call list_clients for the ids. Nothing was written.",
                         *client_id));

  // Its records; a brand input or planner that cannot be read counts as none.
  const types::ClientDetail detail = registry::clients::get_client(card->id);
  std::optional<brand_analyzer::BrandInput> brand;
  try {
    brand = brand_analyzer::saved_brand_input(card->id);
  } catch (const AppError&) {
    brand.reset();
  }
  nlohmann::json brand_json = nullptr;
  std::optional<std::string> brand_audience;
  if (brand) {
    // A failed conversion costs just the handles of the brand input: declared_from_map returns no
    // rows for null. The audience text below is read from the record itself and is still used.
    try {
      brand_json = brand_analyzer::to_value(*brand);
    } catch (const std::exception&) {
      brand_json = nullptr;
    }
    if (brand->audience && !text::trim(*brand->audience).empty())
      brand_audience = std::string(text::trim(*brand->audience));
  }
  std::vector<planner::PlannedPost> posts;
  try {
    posts = planner::list_for_client(card->id);
  } catch (const AppError&) {
    posts.clear();
  }

  // Channels, flights, then the title and date.
  const std::vector<ChannelRow> channels =
      merge_channels(declared_channels(declared_from_facts(detail.profile.facts), declared_from_map(brand_json),
                                       declared_from_client(detail.client)),
                     observed_channels(posts));
  // Parsed before anything is written, so a bad flight row ends the call without leaving a file.
  const std::vector<Flight> flights = parse_flights(args);
  const std::string title = arg_str(args, "title").value_or("");
  // This is the UTC date, so near midnight it can differ from the date where the user is.
  const std::string prepared = timefmt::date_ymd(clock().now_utc());

  // The document, then the file.
  MediaPlanInputs in;
  in.client_name = detail.client.name;
  in.from = from;
  in.to = to;
  in.prepared = prepared;
  in.title = title;
  // These are pointers to data owned by this function, `detail` included, so the locals must not
  // be moved from or changed before the document is built.
  in.facts = &detail.profile.facts;
  in.channels = &channels;
  in.posts = &posts;
  in.flights = &flights;
  in.brand_audience = brand_audience;
  const std::string document = build_media_plan(in);
  const std::string relative = output_relative(
      args, fmt::format("exports/{}-media-plan.md", board_render::board_render_safe_name(detail.client.name)));
  const std::filesystem::path path = write_project_output(project, relative, document);

  // The result.
  std::uint64_t in_range = 0, with_metrics = 0;
  // Uses the same window test as the calendar, so `posts` in the result equals the number of
  // calendar rows in the document.
  for (const planner::PlannedPost& post : posts) {
    if (!in_window(post, from, to)) continue;
    ++in_range;
    if (per_platform_of(post)) ++with_metrics;
  }
  // Asks the same function that fills the Audience section, so `omitted` names the audience
  // exactly when the document says there are no notes.
  const bool no_audience = audience_lines(detail.profile.facts, brand_audience).empty();
  Json omitted = Json::array();
  if (channels.empty()) omitted.push_back("channels");
  if (no_audience) omitted.push_back("audience");
  if (with_metrics == 0) omitted.push_back("organic metrics");
  if (flights.empty()) omitted.push_back("projected flights");

  Json out = Json::object();
  out["bytes"] = document.size();
  out["clientId"] = detail.client.id;
  out["clientName"] = detail.client.name;
  out["fileId"] = project;
  out["figuresFrom"] = "request";
  // An open bound is returned as null and not as an empty text, and `to` is treated the same way.
  out["from"] = from.empty() ? Json(nullptr) : Json(from);
  out["groundedFrom"] = Json::array(
      {"client name", "channels on file", "planner calendar", "brain audience", "organic metrics already on posts"});
  out["limits"] =
      "Zorv has no paid-media data. Reach and frequency in the projected section were not computed. Organic reach in "
      "the measured section is already-achieved, never a forecast.";
  out["measured"] = Json{{"channels", channels.size()}, {"posts", in_range}, {"postsWithMetrics", with_metrics}};
  out["omitted"] = std::move(omitted);
  out["path"] = text::from_utf8_lossy(path.string());
  out["projectedFlights"] = flights.size();
  out["provenance"] =
      "Measured figures are from this client's records in Zorv. Projected figures are copied from the request. Zorv "
      "computed none of them.";
  out["to"] = to.empty() ? Json(nullptr) : Json(to);
  return out;
}

}  // namespace zorv::first_party_mcp::media_plan
