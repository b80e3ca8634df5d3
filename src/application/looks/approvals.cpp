/*
 * Builds the approval queue of one client or talent from the planned posts of its linked projects.
 * The handler settles the entity, the current minute and the cutoff, then collects a row for each
 * post still waiting, sorts the rows, counts them and words the headline and the limits from those
 * counts. Slots, the current minute and the cutoff are texts from year down to minute, so
 * comparing them as strings stands in for comparing times. Rows own their texts, which are moved
 * out of the posts and at last into the answer, so each step must read what it needs before the
 * next one moves it.
 */
#include "looks/approvals.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "looks/shot_services.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "tools/results.hpp"
#include "types/registry.hpp"

namespace zorv::looks {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace approvals {
namespace {

using Json = nlohmann::json;

// Keys are matched exactly, so another spelling or case shows the stored text itself. The array
// size is written out and must grow with each added pair.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLabels = {{
    {"x", "X"},
    {"tiktok", "TikTok"},
    {"ig_reel", "Reel"},
    {"ig_post", "IG Post"},
    {"youtube", "YouTube"},
    {"ig_story", "IG Story"},
    {"snapchat", "Snapchat"},
    {"facebook", "Facebook"},
    {"linkedin", "LinkedIn"},
    {"ig_carousel", "IG Carousel"},
    {"youtube_short", "YT Shorts"},
}};

constexpr std::string_view kAskLimit =
    "Zorv records WHO approved a post (approved_by) and nothing whatsoever about the ask: there is "
    "no sent-for-approval flag and no timestamp for when one went out. \"awaiting_signoff\" "
    "therefore means the post is queued with the approve gate unflipped - not that anyone has seen "
    "it, and not how long they have had it.";

// Reads without a bounds check: the caller must make sure that `s` holds at least `from + n`
// characters. The day check does so by testing the length first.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Four digits, "-", two digits, "-", two digits (not checked as a calendar day).
bool is_day_form(std::string_view s) {
  return s.size() == 10 && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2);
}

// Gives the moment up to which a slot counts as at risk, in the same layout as the slots.
// "2025-03-09" becomes "2025-03-09T23:59", and "2025-03-09T14:30" is kept as it is. A cutoff
// before the current minute is accepted; no post can then be at risk, since earlier slots count as
// missed.
std::string cutoff_of(const Json& args, const std::string& today) {
  const std::optional<std::string> before = first_party_mcp::arg_str(args, "before");
  if (!before) return today + "T23:59";
  const std::string_view b = *before;
  // The length test comes first because the index and the cuts after it rely on 16 characters.
  if (b.size() == 16 && is_day_form(b.substr(0, 10)) && b[10] == 'T' && planner::is_valid_time(b.substr(11)))
    return *before;
  if (is_day_form(b)) return *before + "T23:59";
  throw AppError::client(
      400, fmt::format("Unreadable cutoff \"{}\". Pass a local day (YYYY-MM-DD, meaning end of that day) or a "
                       "local day and time (YYYY-MM-DDTHH:MM). Planner slots are local calendar days, so a "
                       "zoned instant would mean a different moment in every studio that read it.",
                       *before));
}

// Picks the word alone; the caller prints the number. Zero takes the plural form.
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

const char* waiting_text(ApprovalWait w) {
  switch (w) {
    case ApprovalWait::not_ready: return "not_ready";
    case ApprovalWait::with_us: return "with_us";
    case ApprovalWait::awaiting_signoff: return "awaiting_signoff";
  }
  return "awaiting_signoff";
}

// The view points into the optional's own string, so that string must neither change nor be moved
// while the view is in use.
std::string_view text_or_empty(const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

// Turns one waiting post into its sort keys and its finished JSON object, using up the post's
// texts on the way. `status` must arrive trimmed and with its default filled in, because it is
// compared as it stands.
ApprovalRow row_of(planner::PostTexts& post, std::string status, const std::string& project_title,
                   const std::string& now, const std::string& cutoff) {
  ApprovalRow row;
  // This view is read again for the "time" key near the end, so `post.time` must not be moved in
  // between.
  const std::string_view trimmed_time = text::trim(text_or_empty(post.time));
  row.valid_time = planner::is_valid_time(trimmed_time);
  const std::string_view date = text::trim(post.date);
  // An idea gets no slot even when it has a date. A date without a valid time is taken as the end
  // of that day: with 2025-03-09T14:00 as the current minute, a post dated 2025-03-09 gets the
  // slot 2025-03-09T23:59 and is not yet missed.
  if (status != "idea" && is_day_form(date)) {
    row.slot.emplace(date);
    *row.slot += 'T';
    *row.slot += row.valid_time ? trimmed_time : std::string_view("23:59");
  }
  if (row.slot) {
    // A slot equal to the current minute is not missed, and one equal to the cutoff is still at
    // risk. A later slot leaves the risk unset.
    if (*row.slot < now) row.slot_risk = SlotRisk::missed;
    else if (*row.slot <= cutoff) row.slot_risk = SlotRisk::at_risk;
  }
  // A blank caption outranks the status, so an idea without a caption is not_ready rather than
  // with_us. A status other than "idea" or "draft", known or not, waits for sign-off.
  if (text::trim(post.caption).empty()) row.waiting = ApprovalWait::not_ready;
  else if (status == "idea" || status == "draft") row.waiting = ApprovalWait::with_us;
  else row.waiting = ApprovalWait::awaiting_signoff;
  // Moved because the JSON object does not carry it, whereas the id is copied: the object below
  // takes the original and sorting needs one as well.
  row.created_at = std::move(post.created_at);
  row.id = post.id;

  std::string excerpt = caption_excerpt(post.caption);
  // The keys in ascending order, each placed at the end: no search while the object is built.
  Json out = Json::object();
  auto& o = out.get_ref<Json::object_t&>();
  const auto put = [&o](const char* key, Json value) { o.emplace_hint(o.end(), key, std::move(value)); };
  put("asset_filename", post.asset_filename ? Json(std::move(*post.asset_filename)) : Json(nullptr));
  put("caption", excerpt.empty() ? Json(nullptr) : Json(std::move(excerpt)));
  put("date", std::move(post.date));
  put("id", std::move(post.id));
  // Made before the next line moves the platform text away.
  std::string label = platform_label(post.platform);
  put("platform", std::move(post.platform));
  put("platformLabel", std::move(label));
  put("project_id", std::move(post.project_id));
  // The post's own project title wins; the title from the linked project fills in when that one is
  // blank.
  put("project_title", text::trim(post.project_title).empty() ? Json(project_title) : Json(std::move(post.project_title)));
  put("slot", row.slot ? Json(*row.slot) : Json(nullptr));
  put("slotRisk", !row.slot_risk ? Json(nullptr) : Json(*row.slot_risk == SlotRisk::missed ? "missed" : "at-risk"));
  put("status", std::move(status));
  // Null for a missing or invalid time, even though the slot then shows 23:59, so a reader can
  // tell the assumed time from a planned one.
  put("time", row.valid_time ? Json(std::string(trimmed_time)) : Json(nullptr));
  put("waiting", waiting_text(row.waiting));
  row.post = std::move(out);
  return row;
}

// The range from '\t' to '\r' takes in line feed, vertical tab and form feed.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The one client or talent a read answers for.
struct Entity {
  bool client = false;
  std::string kind;
  std::string id;
};

Entity entity_of(const Json& args) {
  using first_party_mcp::arg_str;
  std::optional<std::string> client_id = arg_str(args, "clientId");
  // The underscore spelling is read only when the other one gives nothing, so with both present
  // clientId or talentId wins.
  if (!client_id) client_id = arg_str(args, "client_id");
  std::optional<std::string> talent_id = arg_str(args, "talentId");
  if (!talent_id) talent_id = arg_str(args, "talent_id");
  if (client_id && talent_id)
    throw AppError::client(400, "Pass clientId OR talentId - one read answers for one entity.");
  if (!client_id && !talent_id)
    throw AppError::client(
        400,
        "Approvals sit on a client and on a talent, never on the whole studio. Pass clientId or talentId (ids "
        "come from list_clients / list_talents). One approval queue per entity is a queue somebody owns; every "
        "client's posts in one list is a queue nobody does.");
  // Exactly one id is set at this point. `kind` also serves as the word in the 404 message and in
  // the answer's scope.
  return Entity{client_id.has_value(), client_id ? "client" : "talent", client_id ? *client_id : *talent_id};
}

// The name of the first client (or talent) of the registry with the entity's id.
std::optional<std::string> entity_name(const types::Registry& registry, const Entity& entity) {
  if (entity.client) {
    for (const types::Client& c : registry.clients) {
      if (c.id == entity.id) return c.name;
    }
  } else {
    for (const types::Talent& t : registry.talents) {
      if (t.id == entity.id) return t.name;
    }
  }
  // No name means an unknown id, which the handler answers with a 404.
  return std::nullopt;
}

// The rows of the posts that still wait on approval, in project and planner order, and how many
// posts the projects plan in all.
struct PendingPosts {
  std::vector<ApprovalRow> rows;
  std::size_t planned = 0;
};

PendingPosts pending_of(const std::vector<std::pair<std::string, std::string>>& projects, const std::string& now,
                        const std::string& cutoff) {
  PendingPosts out;
  for (const auto& [project_id, project_title] : projects) {
    // Not const, because building the row moves the post's texts out.
    for (planner::PostTexts& post : planner::list_texts_for_project(project_id)) {
      // Counted before the filter, so that an empty queue can later be told apart from an empty
      // calendar.
      ++out.planned;
      std::string status(text::trim(post.status));
      // A blank status is treated as scheduled, so such a post waits for sign-off once it has a
      // caption.
      if (status.empty()) status = "scheduled";
      // These four statuses leave the queue; the match is exact, and any other text keeps the post
      // in it.
      if (status == "posted" || status == "failed" || status == "published" || status == "approved") continue;
      out.rows.push_back(row_of(post, std::move(status), project_title, now, cutoff));
    }
  }
  return out;
}

// Slotted rows first by slot, then by creation and id. Sorted as positions, the rows staying
// where they are; the position decides last, which keeps the order of equal rows as a stable
// sort would.
void sort_by_slot(std::vector<ApprovalRow>& rows) {
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&rows](std::uint32_t x, std::uint32_t y) {
    const ApprovalRow& a = rows[x];
    const ApprovalRow& b = rows[y];
    // Once this line is passed, both rows have a slot or neither has, so testing `a.slot` below is
    // enough to read both.
    if (a.slot.has_value() != b.slot.has_value()) return a.slot.has_value();
    if (a.slot) {
      if (const int c = a.slot->compare(*b.slot); c != 0) return c < 0;
    }
    if (const int c = a.created_at.compare(b.created_at); c != 0) return c < 0;
    if (const int c = a.id.compare(b.id); c != 0) return c < 0;
    return x < y;
  });
  std::vector<ApprovalRow> sorted;
  sorted.reserve(rows.size());
  // Each position occurs once in `order`, so no row is moved from twice. The old vector holds
  // emptied rows until it is replaced.
  for (const std::uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// The first three counts split the rows by what they wait on and add up to the size of the queue.
// `at_risk` and `missed` exclude each other, but a slot after the cutoff is in neither. `no_slot`
// and `day_only` exclude each other too.
struct RowCounts {
  std::size_t not_ready = 0, with_us = 0, awaiting = 0, at_risk = 0, missed = 0, no_slot = 0, day_only = 0;
};

RowCounts count_rows(const std::vector<ApprovalRow>& rows) {
  RowCounts n;
  for (const ApprovalRow& r : rows) {
    (r.waiting == ApprovalWait::not_ready ? n.not_ready
     : r.waiting == ApprovalWait::with_us ? n.with_us
                                          : n.awaiting)++;
    if (r.slot_risk == SlotRisk::at_risk) ++n.at_risk;
    if (r.slot_risk == SlotRisk::missed) ++n.missed;
    // A row without a slot is not counted as day_only, whatever its time says, so the two limits
    // texts never speak of the same post.
    if (!r.slot) ++n.no_slot;
    else if (!r.valid_time) ++n.day_only;
  }
  return n;
}

// The headline of an empty queue, saying which kind of empty it is; `empty` receives the kind.
std::string empty_headline(std::size_t projects, std::size_t planned, const std::string& name, Json& empty) {
  // Tested first, because without projects the planned count is 0 as well and the next case would
  // hide the real reason.
  if (projects == 0) {
    empty = "no-projects";
    return fmt::format(
        "No project is linked to {}, so nothing can be waiting on their approval. Link a project before reading "
        "this again.",
        name);
  }
  if (planned == 0) {
    empty = "no-planned-posts";
    return fmt::format(
        "{} has {} project{} and not one planned post in any of them. Nothing is waiting on approval because "
        "nothing has been planned - that is an empty calendar, not a clear one.",
        name, projects, plural(projects, "", "s"));
  }
  // Here posts are planned but each was filtered out by its status. One planned post reads "all 1
  // planned post", two read "all 2 planned posts".
  empty = "nothing-pending";
  return fmt::format(
      "Nothing is waiting on approval for {}: all {} planned post{} are approved, out, or already published.", name,
      planned, plural(planned, "", "s"));
}

// The headline of a queue: how many wait, which slots are missed or at risk before the cutoff,
// and how many cannot go for approval yet.
std::string pending_headline(const RowCounts& n, std::size_t pending, const std::string& cutoff,
                             const std::string& name) {
  // For display "2025-03-09T23:59" becomes "2025-03-09 23:59"; the answer's own cutoff field keeps
  // the T.
  std::string shown = cutoff;
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  std::vector<std::string> parts;
  // The parts overlap, since a post without a caption can also be missed or at risk, so their
  // numbers need not add up to this total. With 3 pending, 1 missed and 2 without a caption, the
  // text starts "3 unapproved posts for", then "1 already past its slot", then "2 have no caption
  // yet".
  parts.push_back(fmt::format("{} unapproved post{} for {}", pending, plural(pending, "", "s"), name));
  if (n.missed > 0)
    parts.push_back(fmt::format("{} already past {} slot", n.missed, plural(n.missed, "its", "their")));
  if (n.at_risk > 0)
    parts.push_back(fmt::format("{} {} {} slot unless signed off by {}", n.at_risk,
                                plural(n.at_risk, "misses", "miss"), plural(n.at_risk, "its", "their"), shown));
  // Said only when nothing is missed either, as a missed slot also lies before a cutoff that is
  // still to come.
  if (n.missed == 0 && n.at_risk == 0) parts.push_back(fmt::format("none due before {}", shown));
  if (n.not_ready > 0)
    parts.push_back(fmt::format("{} {} no caption yet and cannot go for approval at all", n.not_ready,
                                plural(n.not_ready, "has", "have")));
  return fmt::format("{}. Ordered by the slot each is due to fill, soonest first.", fmt::join(parts, "; "));
}

// What the queue cannot tell: the ask itself, posts without a slot, posts with a day only.
Json limits_of(const RowCounts& n) {
  // The first entry does not depend on the counts, so even an empty queue states this limit.
  Json limits = Json::array({std::string(kAskLimit)});
  if (n.no_slot > 0) {
    // The verbs and pronouns must follow the number together: "1 post carries no slot" goes with
    // "it cannot" and "sorts last", "2 posts carry" with "they cannot" and "sort last".
    const bool one = n.no_slot == 1;
    limits.push_back(fmt::format("{} {} {} no slot (no date, or still an Idea), so {} be at risk of missing one and "
                                 "{} last.",
                                 n.no_slot, one ? "post" : "posts", one ? "carries" : "carry",
                                 one ? "it cannot" : "they cannot", one ? "sorts" : "sort"));
  }
  if (n.day_only > 0) {
    const bool one = n.day_only == 1;
    limits.push_back(fmt::format("{} {} {} a day but no time, so {} treated as due at the end of that day (23:59).",
                                 n.day_only, one ? "post" : "posts", one ? "has" : "have", one ? "it is" : "they are"));
  }
  return limits;
}

}  // namespace
}  // namespace approvals

std::string platform_label(std::string_view platform) {
  for (const auto& [key, label] : approvals::kLabels) {
    if (key == platform) return std::string(label);
  }
  return std::string(platform);
}

std::string caption_excerpt(std::string_view caption) {
  // A character is white space by text::is_white_space; ASCII is decided here, the rest by
  // trim_start on the text from that character.
  const auto white_at = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(caption[i]);
    if (c < 0x80) return approvals::is_ascii_white_space(c);
    const std::string_view here = caption.substr(i);
    return text::trim_start(here).size() != here.size();
  };
  std::string joined;
  // Enough for the whole result: a blank is added only where the caption had at least one byte of
  // white space.
  joined.reserve(caption.size());
  // Counts characters, not bytes, so that a letter of several bytes weighs one towards the limit
  // of 140.
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < caption.size()) {
    if (white_at(i)) {
      // At least one byte is skipped even if the helper returns an empty character; otherwise the
      // loop could stand still.
      i += std::max<std::size_t>(1, text::first_char(caption.substr(i)).size());
      continue;
    }
    // The blank goes in front of a word and not behind it, so white space at either end leaves no
    // trace: "  a \n b " becomes "a b" with a count of 3.
    if (!joined.empty()) {
      joined += ' ';
      ++chars;
    }
    while (i < caption.size() && !white_at(i)) {
      const auto c = static_cast<unsigned char>(caption[i]);
      const std::size_t n = c < 0x80 ? 1 : std::max<std::size_t>(1, text::first_char(caption.substr(i)).size());
      joined.append(caption.substr(i, n));
      ++chars;
      i += n;
    }
  }
  // Exactly 140 characters are returned whole; from 141 on the text is shortened.
  if (chars <= 140) return joined;
  return text::truncate_chars_ellipsis_included(joined, 140);
}

nlohmann::json h_pending_approvals(const nlohmann::json& args) {
  using namespace approvals;
  // The arguments, cutoff included, are checked before the registry and the planners are read, so
  // a malformed request fails without that work.
  const Entity entity = entity_of(args);

  // Taken once: every slot of the call is judged against the same minute.
  const std::string now = timefmt::local_minute_text(zorv::clock().now_utc());
  const std::string today = now.substr(0, 10);
  const std::string cutoff = cutoff_of(args, today);

  // Held until the function returns, which keeps the registry alive while its clients, talents and
  // projects are read.
  const std::shared_ptr<const types::Registry> registry = registry::load_registry_shared();
  const std::optional<std::string> name = entity_name(*registry, entity);
  if (!name) throw AppError::client(404, fmt::format("No {} \"{}\" in this workspace.", entity.kind, entity.id));
  const auto projects = entity_projects(registry->projects, entity.kind, entity.id);

  PendingPosts pending_posts = pending_of(projects, now, cutoff);
  std::vector<ApprovalRow>& rows = pending_posts.rows;
  // Sorting and counting must come before the rows are moved into the answer, and the size is
  // saved here for the same reason.
  sort_by_slot(rows);
  const RowCounts counts = count_rows(rows);
  const std::size_t pending = rows.size();
  const std::size_t planned = pending_posts.planned;

  // Stays null while posts are waiting; for an empty queue the headline function fills in which
  // kind of empty it is.
  Json empty = nullptr;
  std::string headline = rows.empty() ? empty_headline(projects.size(), planned, *name, empty)
                                      : pending_headline(counts, pending, cutoff, *name);

  Json out = Json::object();
  out["counts"] = {{"atRisk", counts.at_risk},   {"awaitingSignoff", counts.awaiting}, {"missed", counts.missed},
                   {"notReady", counts.not_ready}, {"pending", pending},               {"planned", planned},
                   {"withUs", counts.with_us}};
  out["cutoff"] = cutoff;
  out["empty"] = std::move(empty);
  out["headline"] = std::move(headline);
  out["limits"] = limits_of(counts);
  out["now"] = now;
  // Last use of the rows: they are given away here, and the counts above were taken beforehand.
  out["posts"] = approval_results(std::move(rows));
  out["projects"] = projects.size();
  out["scope"] = {{"id", entity.id}, {"kind", entity.kind}, {"name", *name}};
  return out;
}

}  // namespace zorv::looks
