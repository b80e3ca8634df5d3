/*
 * Handles the agent's calls to read, add, update and move shots. A handler that writes resolves
 * the project, checks its arguments, loads the whole document, changes it in memory, stamps the
 * list and hands the lists back with the revision they were loaded with. Bad arguments and
 * unmatched shots or sections throw before the save, so a refused call writes nothing. The one
 * piece of shared state here is the test hook that runs just before a save, kept behind a mutex.
 */
#include "looks/shot_tools.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "looks/shot_services.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace shot_tools {
namespace {

using Json = nlohmann::json;

// `mu` guards `hook`, which one thread may replace while another is about to save.
struct SaveHook {
  std::mutex mu;
  std::function<void()> hook;
};

// A function-local static is built on first use, and the language makes that initialisation safe
// when several threads arrive together.
SaveHook& save_hook() {
  static SaveHook h;
  return h;
}

// `shot`, then `shot_id`, then `title`.
std::string shot_reference(const Json& args, std::string_view tool) {
  for (const char* key : {"shot", "shot_id", "title"}) {
    if (std::optional<std::string> ref = first_party_mcp::arg_str(args, key)) return std::move(*ref);
  }
  throw AppError::client(400, fmt::format("{} requires a shot id or title.", tool));
}

// Returns the error for the caller to throw, so update and move answer a failed lookup with the
// same status and text.
AppError no_shot(std::string_view reference) {
  return AppError::client(404, fmt::format("No shot matches \"{}\" in this file.", reference));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

// The caller must have checked that `array` is an array: iterating a JSON object would walk its
// values and take their strings.
std::vector<std::string> string_elements(const Json& array) {
  std::vector<std::string> out;
  for (const Json& e : array) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A present key of the patch; null when absent.
const Json* member(const Json& patch, const char* key) {
  const auto it = patch.find(key);
  return it == patch.end() ? nullptr : &*it;
}

// An absent key leaves its field alone; a present key of the wrong type acts by group. The patch
// {"title": 5, "size": null, "products": "x"} keeps the title, clears the size and empties the
// products. Keys not named here are ignored, which lets a handler pass its full arguments as the
// patch. The shot's id, section and order cannot be changed this way.
void apply_patch(types::Shot& shot, const Json& patch) {
  // Required texts: only a string replaces them.
  const std::pair<const char*, std::string types::Shot::*> texts[] = {
      {"title", &types::Shot::title},         {"description", &types::Shot::description},
      {"lens_gear", &types::Shot::lens_gear}, {"location", &types::Shot::location},
      {"props_wardrobe", &types::Shot::props_wardrobe}, {"lighting", &types::Shot::lighting},
      {"priority", &types::Shot::priority},   {"status", &types::Shot::status},
  };
  for (const auto& [key, field] : texts) {
    if (const Json* v = member(patch, key); v && v->is_string()) shot.*field = v->get<std::string>();
  }
  // Optional texts: a string sets them, any other value clears them.
  const std::pair<const char*, std::optional<std::string> types::Shot::*> optional_texts[] = {
      {"size", &types::Shot::size},
      {"angle", &types::Shot::angle},
      {"movement", &types::Shot::movement},
      {"ref_image", &types::Shot::ref_image},
  };
  for (const auto& [key, field] : optional_texts) {
    if (const Json* v = member(patch, key)) {
      shot.*field = v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
    }
  }
  const std::pair<const char*, std::vector<std::string> types::Shot::*> lists[] = {
      {"products", &types::Shot::products},
      {"channels", &types::Shot::channels},
      {"aspects", &types::Shot::aspects},
  };
  for (const auto& [key, field] : lists) {
    // The new list replaces the old one; nothing is merged, so a patch must name the elements that
    // are to stay.
    if (const Json* v = member(patch, key)) shot.*field = v->is_array() ? string_elements(*v) : std::vector<std::string>{};
  }
  if (const Json* v = member(patch, "est_minutes")) {
    shot.est_minutes = v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
  }
  // The cast is replaced as a whole too, with the same reading rules as for a new shot.
  if (const Json* v = member(patch, "assignees")) {
    shot.assignees = v->is_array() ? assignees_from(v->get_ref<const Json::array_t&>())
                                   : std::vector<types::ShotAssignee>{};
  }
}

// `index` when present whatever it holds, else `to_index`; only an integer in the signed 64-bit
// range counts.
std::optional<std::int64_t> move_index(const Json& args) {
  auto it = args.find("index");
  if (it == args.end()) it = args.find("to_index");
  if (it == args.end()) return std::nullopt;
  // The JSON library counts unsigned values as integers as well, so they are excluded here and
  // range-checked below. A parsed -1 takes this line, a parsed 2 the next test.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // Without this check a value of 2^63 or more would turn negative in the cast and later be
    // clamped to the front. It counts as no index instead, which places the shot last.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  // Fractions, text and null end here as well; even 2.0 is a floating-point value and gives no
  // index.
  return std::nullopt;
}

}  // namespace
}  // namespace shot_tools

// `list_id` wins when both spellings give a value; `listId` is read only when the first gives
// none.
std::optional<std::string> shot_list_id_arg(const nlohmann::json& args) {
  if (std::optional<std::string> id = first_party_mcp::arg_str(args, "list_id")) return id;
  return first_party_mcp::arg_str(args, "listId");
}

void save_shot_document(std::string_view project_id, const shotlist::ShotlistsDocument& doc) {
  std::function<void()> hook;
  {
    auto& h = shot_tools::save_hook();
    std::lock_guard lock(h.mu);
    // The hook is copied under the lock and called after its release, so a hook that sets or
    // clears the hook itself does not deadlock.
    hook = h.hook;
  }
  if (hook) hook();
  (void)shotlist::save_inner(project_id, doc.lists, doc.revision);
}

// Passing an empty function removes the hook, since the save tests it before calling.
void set_before_shot_save_hook_for_testing(std::function<void()> hook) {
  auto& h = shot_tools::save_hook();
  std::lock_guard lock(h.mu);
  h.hook = std::move(hook);
}

nlohmann::json h_get_shotlist(const nlohmann::json& args) {
  using Json = nlohmann::json;
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<types::Shotlist> lists = shotlist::load(project_id);
  Json out_lists = Json::array();
  for (const types::Shotlist& list : lists) out_lists.push_back(json::to_value(list));
  Json out = Json::object();
  // Counts lists, not shots: two lists of five shots each give 2.
  out["count"] = lists.size();
  out["fileId"] = project_id;
  out["shotlists"] = std::move(out_lists);
  return out;
}

nlohmann::json h_add_shots(const nlohmann::json& args) {
  using Json = nlohmann::json;
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::vector<Json> inputs;
  if (const auto shots = args.find("shots"); shots != args.end() && shots->is_array()) {
    for (const Json& e : *shots) {
      // Elements that are not objects are dropped here because append_shots makes one shot per
      // input and would turn a stray number into an "Untitled shot".
      if (e.is_object()) inputs.push_back(e);
    }
  }
  // Tested after the filter, so an array holding no objects is refused like an empty or missing
  // one, before the document is loaded.
  if (inputs.empty()) throw AppError::client(400, "add_shots requires a non-empty shots array.");
  const std::optional<std::string> list_id = shot_list_id_arg(args);
  const std::optional<std::string> section = first_party_mcp::arg_str(args, "section");

  shotlist::ShotlistsDocument doc = shotlist::load_document(project_id);
  const AppendedShots appended = append_shots(doc.lists, list_id, section, inputs, timefmt::now_rfc3339());
  save_shot_document(project_id, doc);

  Json out = Json::object();
  out["added"] = appended.added;
  out["count"] = appended.added.size();
  out["createdList"] = appended.created_list;
  out["fileId"] = project_id;
  out["listId"] = appended.list_id;
  out["listTitle"] = appended.list_title;
  return out;
}

nlohmann::json h_update_shot(const nlohmann::json& args) {
  using Json = nlohmann::json;
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::string reference = shot_tools::shot_reference(args, "update_shot");
  // Without a patch object the arguments are the patch, so a `title` that served as the reference
  // renames the shot to it as well.
  const auto patch_arg = args.find("patch");
  // A `patch` that is not an object is treated as absent. Binding by reference copies neither
  // value; both live in `args` for the whole call.
  const Json& patch = patch_arg != args.end() && patch_arg->is_object() ? *patch_arg : args;
  const std::optional<std::string> list_id = shot_list_id_arg(args);

  shotlist::ShotlistsDocument doc = shotlist::load_document(project_id);
  const std::optional<ShotPosition> at = find_shot(doc.lists, reference, list_id);
  if (!at) throw shot_tools::no_shot(reference);
  // `list` and `shot` refer into `doc`, so the edits below land in the document that is saved.
  // Nothing may add or remove lists or shots while they are in use.
  types::Shotlist& list = doc.lists[at->list];
  types::Shot& shot = list.shots[at->shot];
  shot_tools::apply_patch(shot, patch);
  list.updated_at = timefmt::now_rfc3339();
  save_shot_document(project_id, doc);

  Json out = Json::object();
  out["fileId"] = project_id;
  out["listId"] = list.id;
  out["shotId"] = shot.id;
  // Read after the patch, so a rename reports the new title.
  out["title"] = shot.title;
  out["updated"] = true;
  return out;
}

nlohmann::json h_move_shot(const nlohmann::json& args) {
  using Json = nlohmann::json;
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::string reference = shot_tools::shot_reference(args, "move_shot");
  const std::optional<std::string> list_id = shot_list_id_arg(args);
  const std::optional<std::string> section = first_party_mcp::arg_str(args, "section");
  const std::optional<std::int64_t> index = shot_tools::move_index(args);

  shotlist::ShotlistsDocument doc = shotlist::load_document(project_id);
  const std::optional<ShotPosition> at = find_shot(doc.lists, reference, list_id);
  if (!at) throw shot_tools::no_shot(reference);
  types::Shotlist& list = doc.lists[at->list];
  const std::string moving_id = list.shots[at->shot].id;

  // Without a `section` argument the shot stays in its own section and is only reordered there.
  std::string target = list.shots[at->shot].section_id;
  if (section) {
    const auto named = std::find_if(list.sections.begin(), list.sections.end(), [&](const types::ShotSection& s) {
      // The id must match exactly, the title only up to ASCII case. The first section in list
      // order that passes either test wins.
      return s.id == *section || shot_tools::equal_ignoring_ascii_case(s.title, *section);
    });
    if (named == list.sections.end()) {
      throw AppError::client(
          404, fmt::format("No section \"{}\" in \"{}\" - get_shotlist lists sections.", *section, list.title));
    }
    target = named->id;
  }

  std::vector<std::string> sequence;
  {
    std::vector<ShotRef> others = section_peers(list.shots, target, moving_id);
    // Stored orders are always finite (the reader refuses anything else), so `<` orders them.
    std::stable_sort(others.begin(), others.end(),
                     [](const types::Shot& a, const types::Shot& b) { return a.order < b.order; });
    // Ids are copied out of the sorted references, so the sequence no longer depends on them when
    // the shots are changed below.
    sequence = shot_ids(others);
  }
  const auto count = static_cast<std::int64_t>(sequence.size());
  // `count` leaves out the moving shot, so the index is its place after the move. With A, B, C, D
  // in a section, moving A to index 2 inserts it into B, C, D and gives B, C, A, D. An index of 9
  // is clamped to 3 and -1 to 0, which also keeps the insertion below within bounds.
  const std::int64_t position = index ? std::clamp<std::int64_t>(*index, 0, count) : count;
  sequence.insert(sequence.begin() + position, moving_id);

  // The keys are views of the ids inside `list.shots`, so no id may change and the vector may not
  // be resized while the map is in use. try_emplace keeps the first index if an id occurs twice.
  std::unordered_map<std::string_view, std::size_t> first_with_id;
  first_with_id.reserve(list.shots.size());
  for (std::size_t i = 0; i < list.shots.size(); ++i) first_with_id.try_emplace(list.shots[i].id, i);
  // The whole target section is renumbered from 0, which closes old gaps and ties. A section the
  // shot leaves keeps its numbers: taking the middle one of 0, 1, 2 leaves 0 and 2, still in the
  // right order.
  for (std::size_t p = 0; p < sequence.size(); ++p) {
    list.shots[first_with_id.at(sequence[p])].order = static_cast<double>(p);
  }
  list.shots[at->shot].section_id = target;
  list.updated_at = timefmt::now_rfc3339();
  save_shot_document(project_id, doc);

  Json out = Json::object();
  out["fileId"] = project_id;
  out["listId"] = list.id;
  // Reports the clamped place the shot really took, which can differ from the index asked for.
  out["order"] = position;
  out["sectionId"] = target;
  out["shotId"] = moving_id;
  return out;
}

}  // namespace zorv::looks
