/*
 * Turns loosely typed JSON from a tool call into shots, finds shots and sections in lists the
 * caller has loaded, and reshapes approval and carousel data for output. The text readers share
 * one helper that yields null for a missing key or a wrong type, so odd input falls back to a
 * default. Appending settles the list and the section first and builds the shots afterwards, so
 * each new shot carries the id of a section in its own list. Changes stay in the caller's vectors
 * until the caller saves them.
 */
#include "looks/shot_services.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "tools/agent_engines.hpp"

namespace zorv::looks {
namespace {

using Json = nlohmann::json;

// The value of `key` when `input` is an object holding it as a string.
const std::string* string_at(const Json& input, std::string_view key) {
  // The returned pointer refers into `input`, so it must not outlive that value; callers copy the
  // text out at once.
  if (!input.is_object()) return nullptr;
  const auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The fallback stands in for a missing key or a value that is not text. An empty string in the
// input is text and is kept.
std::string text_or(const Json& input, std::string_view key, std::string fallback) {
  const std::string* s = string_at(input, key);
  return s ? *s : std::move(fallback);
}

// An empty string gives a set optional holding "", which differs from the unset one given for a
// missing key or a null.
std::optional<std::string> optional_text(const Json& input, std::string_view key) {
  const std::string* s = string_at(input, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Elements of another type are dropped and the rest keep their order: ["a", 3, "b"] gives "a",
// "b". A lone string in place of the array gives an empty list.
std::vector<std::string> string_elements(const Json& input, std::string_view key) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Missing, not text and blank all come back as an empty string, so a caller needs only one
// emptiness test.
std::string trimmed_string_at(const Json& object, std::string_view key) {
  const std::string* s = string_at(object, key);
  return s ? std::string(text::trim(*s)) : std::string();
}

// Comparing the sizes first skips both lower-cased copies for most unequal names. Letters outside
// ASCII must match byte for byte, so "É" and "é" stay different.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

types::ShotSection new_section(std::optional<std::string_view> title) {
  return {.id = first_party_mcp::new_shot_id(), .title = std::string(title.value_or("Day 1")), .collapsed = false};
}

// Orders rise by one from `first_order`: three inputs starting at 4 get 4, 5 and 6. The ids go
// into `out.added` in step with the shots, so both follow the input order.
void append_built(types::Shotlist& list, const std::string& section_id, double first_order,
               std::span<const Json> inputs, AppendedShots& out) {
  list.shots.reserve(list.shots.size() + inputs.size());
  double order = first_order;
  for (const Json& input : inputs) {
    list.shots.push_back(shot_from_input(section_id, input, order));
    out.added.push_back(list.shots.back().id);
    order += 1;
  }
}

}  // namespace

types::Shot shot_from_input(std::string_view section_id, const Json& input, double order) {
  types::Shot shot;
  shot.id = first_party_mcp::new_shot_id();
  shot.section_id = std::string(section_id);
  shot.order = order;
  shot.title = text_or(input, "title", "Untitled shot");
  shot.description = text_or(input, "description", "");
  shot.ref_image = optional_text(input, "ref_image");
  shot.size = optional_text(input, "size");
  shot.angle = optional_text(input, "angle");
  shot.movement = optional_text(input, "movement");
  shot.lens_gear = text_or(input, "lens_gear", "");
  shot.location = text_or(input, "location", "");
  shot.props_wardrobe = text_or(input, "props_wardrobe", "");
  shot.lighting = text_or(input, "lighting", "");
  shot.products = string_elements(input, "products");
  shot.channels = string_elements(input, "channels");
  shot.aspects = string_elements(input, "aspects");
  // These two fields are read without string_at, so the object check has to be made here before
  // the lookups.
  if (input.is_object()) {
    const auto minutes = input.find("est_minutes");
    // Integers and fractions both count as numbers, so 5 is stored as 5.0. Text such as "5" is not
    // converted and leaves the field at its default.
    if (minutes != input.end() && minutes->is_number()) shot.est_minutes = minutes->get<double>();
    const auto cast = input.find("assignees");
    if (cast != input.end() && cast->is_array()) {
      shot.assignees = assignees_from(cast->get_ref<const Json::array_t&>());
    }
  }
  shot.priority = text_or(input, "priority", types::default_shot_priority());
  shot.status = text_or(input, "status", types::default_shot_status());
  return shot;
}

std::vector<types::ShotAssignee> assignees_from(std::span<const Json> elements) {
  std::vector<types::ShotAssignee> out;
  for (const Json& e : elements) {
    if (e.is_string()) {
      const std::string_view name = text::trim(e.get_ref<const std::string&>());
      if (!name.empty()) out.push_back({.talent_id = std::nullopt, .name = std::string(name), .role = {}});
    } else if (e.is_object()) {
      std::string name = trimmed_string_at(e, "name");
      // An entry without a usable name is dropped whole, even when it carries a talent id.
      if (name.empty()) continue;
      // A present `talent_id` decides, whatever its type: `talentId` is read only without it.
      const auto snake = e.find("talent_id");
      const auto id = snake != e.end() ? snake : e.find("talentId");
      std::optional<std::string> talent_id;
      if (id != e.end() && id->is_string()) talent_id = id->get<std::string>();
      out.push_back({.talent_id = std::move(talent_id), .name = std::move(name), .role = trimmed_string_at(e, "role")});
    }
  }
  return out;
}

std::optional<ShotPosition> find_shot(std::span<const types::Shotlist> lists, std::string_view query,
                                      std::optional<std::string_view> list_id) {
  // Only the title comparison uses the lower-cased query; the id comparison below needs the query
  // as typed.
  const std::string needle = unicode::to_lower_full(query);
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const types::Shotlist& list = lists[l];
    if (list_id && list.id != *list_id) continue;
    for (std::size_t s = 0; s < list.shots.size(); ++s) {
      const types::Shot& shot = list.shots[s];
      // Both tests run on each shot in a single pass, so a title match in an earlier shot wins
      // over an id match in a later one. The query "wide" finds "Opening WIDE shot".
      if (shot.id == query || unicode::to_lower_full(shot.title).find(needle) != std::string::npos) {
        return ShotPosition{.list = l, .shot = s};
      }
    }
  }
  return std::nullopt;
}

AppendedShots append_shots(std::vector<types::Shotlist>& lists, std::optional<std::string_view> list_id,
                           std::optional<std::string_view> section_title, std::span<const Json> inputs,
                           std::string_view now_rfc3339) {
  AppendedShots out;
  out.added.reserve(inputs.size());
  const auto target = list_id ? std::find_if(lists.begin(), lists.end(),
                                             [&](const types::Shotlist& l) { return l.id == *list_id; })
                              : lists.begin();
  // With no lists at all, begin() equals end(), so an empty document and an unknown id both take
  // this branch.
  if (target == lists.end()) {
    types::Shotlist list;
    list.id = first_party_mcp::new_shot_id();
    // The number is the list count before the new one is added: with two lists present, the new
    // one is "Shotlist 3".
    list.title = "Shotlist " + std::to_string(lists.size() + 1);
    list.view = types::default_shotlist_view();
    list.updated_at = std::string(now_rfc3339);
    list.sections.push_back(new_section(section_title));
    append_built(list, list.sections.front().id, 0, inputs, out);
    // The id and title are copied out before `list` is moved into the vector, since a moved-from
    // string no longer has a dependable value.
    out.list_id = list.id;
    out.list_title = list.title;
    out.created_list = true;
    lists.push_back(std::move(list));
    return out;
  }

  types::Shotlist& list = *target;
  const types::ShotSection* section = nullptr;
  if (section_title) {
    const auto named = std::find_if(list.sections.begin(), list.sections.end(), [&](const types::ShotSection& s) {
      return equal_ignoring_ascii_case(s.title, *section_title);
    });
    if (named != list.sections.end()) section = &*named;
  }
  // A title that matches no section does not create one while the list has sections. With "Day 1"
  // and "Day 2" present, "Day 3" puts the shots into "Day 2".
  if (!section && !list.sections.empty()) section = &list.sections.back();
  if (!section) {
    list.sections.push_back(new_section(section_title));
    section = &list.sections.back();
  }
  const std::string section_id = section->id;
  // Counted before appending, so the new shots do not count themselves. A section holding three
  // shots gives the first new one order 3, and shots in the list's other sections play no part.
  const auto before = std::count_if(list.shots.begin(), list.shots.end(),
                                    [&](const types::Shot& s) { return s.section_id == section_id; });
  append_built(list, section_id, static_cast<double>(before), inputs, out);
  list.updated_at = std::string(now_rfc3339);
  out.list_id = list.id;
  out.list_title = list.title;
  return out;
}

std::vector<ShotRef> section_peers(std::span<const types::Shot> shots, std::string_view section_id,
                                   std::string_view moved_id) {
  std::vector<ShotRef> out;
  for (const types::Shot& shot : shots) {
    // Stores a reference to the caller's shot and copies nothing, so a later sort of the result
    // leaves the document's own order alone.
    if (shot.section_id == section_id && shot.id != moved_id) out.emplace_back(shot);
  }
  return out;
}

std::vector<std::string> shot_ids(std::span<const ShotRef> shots) {
  std::vector<std::string> out;
  out.reserve(shots.size());
  for (const types::Shot& shot : shots) out.push_back(shot.id);
  return out;
}

std::vector<std::pair<std::string, std::string>> entity_projects(std::span<const types::Project> projects,
                                                                 std::string_view kind,
                                                                 std::string_view entity_id) {
  const bool client = kind == "client";
  std::vector<std::pair<std::string, std::string>> out;
  for (const types::Project& p : projects) {
    // The optional is tested before it is read, so a project without a client is passed over.
    const bool linked = client ? p.client_id && *p.client_id == entity_id
                               : std::find(p.talent_ids.begin(), p.talent_ids.end(), entity_id) != p.talent_ids.end();
    if (linked) out.emplace_back(p.id, p.title);
  }
  return out;
}

Json approval_results(std::vector<ApprovalRow> rows) {
  Json out = Json::array();
  // Working on the underlying array lets the space be reserved once and each object be moved in.
  // `rows` is taken by value, so a caller that passes a copy keeps its own rows intact.
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(rows.size());
  for (ApprovalRow& row : rows) array.push_back(std::move(row.post));
  return out;
}

std::vector<board_render::PdfPage> carousel_pdf_pages(const std::vector<CarouselFrame>& frames) {
  std::vector<board_render::PdfPage> pages;
  pages.reserve(frames.size());
  for (const CarouselFrame& frame : frames) {
    // Only the raster's address is stored, which is why the header deletes the overload for
    // temporaries. A raster of 1080 by 1350 pixels makes a page of 1080 by 1350 points.
    pages.push_back({.raster = &frame.raster,
                     .width = static_cast<float>(frame.raster.width),
                     .height = static_cast<float>(frame.raster.height)});
  }
  return pages;
}

}  // namespace zorv::looks
