/*
 * Applies the agent's edits to board items. The rename, move, duplicate and text tools share one
 * pattern: resolve the project, check the whole request into a local list, load the board, find
 * items by id, change them in memory and save once if something changed. Checking everything first
 * is what lets a refusal say that nothing was changed. Unknown ids are collected and reported
 * instead of failing the call. Deletion and photo renaming are handed to other modules that work
 * on the stored board, so board copies loaded before them are out of date afterwards.
 */
#include "canvas_tools/node_edits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board/board_edits.hpp"
#include "canvas_tools/internal/args.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "node_graph/node_graph.hpp"
#include "registry/assets_rename.hpp"
#include "tools/agent_engines.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::canvas_tools {

namespace {

using Json = nlohmann::json;
using types::BoardItem;

// Moves are held to this range while the request is checked. Duplicates are not: their sums are
// left to the bounds check made when the board is saved.
constexpr double kMaxCoordinate = 50000;
constexpr double kDefaultOffset = 24;
// Copies whose template id starts with this prefix get a group of their own in h_duplicate_nodes;
// other copies keep the group id of their original.
constexpr std::string_view kMoodboardTemplatePrefix = "tpl-moodboard-";
constexpr std::string_view kInstanceSlotPrefix = "instance-";
constexpr std::string_view kMoodboardCopyPrefix = "moodboard-copy-";

constexpr std::string_view kDeleteEmpty = "delete_nodes requires a non-empty nodeIds array.";
constexpr std::string_view kRenameEmpty = "rename_nodes requires a non-empty updates array.";
constexpr std::string_view kRenameBad = "Each rename needs a nodeId and name string. Nothing was changed.";
constexpr std::string_view kMoveEmpty = "move_nodes requires a non-empty moves array.";
constexpr std::string_view kMoveBad =
    "Each move needs a nodeId and a numeric x or y board position. Use organize_board to group "
    "references. Nothing was changed.";
constexpr std::string_view kDuplicateEmpty = "duplicate_nodes requires a non-empty nodes array.";
constexpr std::string_view kDuplicateBad =
    "Each duplicate needs an id and optional numeric offsetX or offsetY. Use organize_board to group "
    "references. Nothing was changed.";
constexpr std::string_view kTextEmpty = "set_text_content requires a non-empty updates array.";
constexpr std::string_view kTextBad = "Each text update needs a nodeId and textContent string. Nothing was changed.";
constexpr std::string_view kFinishNote =
    "The in-process server holds no node locks, so this is an acknowledgement only.";

// The slot is a function-local static, built on first use, and an empty function means no hook. It
// has no lock, so it must be set while no edit is running.
std::function<void(std::string_view)>& before_save_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void save(std::string_view project_id, board::Board& board) {
  // Called after the edit in memory and before the write, which lets a test act in the gap between
  // loading and saving.
  if (const auto& hook = before_save_hook()) hook(project_id);
  (void)board::save_board(project_id, board);
}

AppError bad_request(std::string_view text) { return AppError::client(400, std::string(text)); }

// The list under `key`: refused with `empty_text` when it is missing, not an array or empty.
const Json& entries_of(const Json& args, std::string_view key, std::string_view empty_text) {
  // Returns a reference into args, so args has to outlive the loop that reads the list.
  const auto it = args.find(key);
  if (it == args.end() || !it->is_array() || it->empty()) throw bad_request(empty_text);
  return *it;
}

// The text elements of `nodeIds`, untrimmed, repeats kept; other elements skipped.
std::vector<std::string> text_elements(const Json& args, std::string_view key) {
  // More lenient than entries_of: a missing or malformed list is simply empty, and the caller
  // decides what that means. h_delete_nodes refuses it, h_finish_working_on_nodes reads it as all
  // nodes.
  std::vector<std::string> out;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A node id that counts: a text that is not blank once trimmed. The untrimmed text is matched.
const std::string* node_id(const Json& value) {
  // The pointer refers into the JSON value, so callers copy the text before keeping it. Trimming
  // serves only the blank test: " a " is accepted, but it is looked up with its spaces and does
  // not match an item "a".
  if (!value.is_string()) return nullptr;
  const std::string& id = value.get_ref<const std::string&>();
  return text::trim(id).empty() ? nullptr : &id;
}

// Null stands for missing, not text and blank alike, so a caller needs a single test.
const std::string* node_id_member(const Json& entry, std::string_view key) {
  const auto it = entry.find(key);
  return it == entry.end() ? nullptr : node_id(*it);
}

// The first item with each id, built once per call. The views point into `items`, which must
// not grow or move while the index is used.
class FirstIndex {
 public:
  explicit FirstIndex(const std::vector<BoardItem>& items) {
    index_.reserve(items.size());
    // try_emplace ignores later items with the same id, so an edit reaches the first one only.
    // Since the keys are views of the ids, an item's id must not be changed either while the index
    // is in use.
    for (std::size_t i = 0; i < items.size(); ++i) index_.try_emplace(items[i].id, i);
  }
  std::optional<std::size_t> find(std::string_view id) const {
    const auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string_view, std::size_t> index_;
};

Json missing_json(const std::vector<std::string>& missing) {
  Json out = Json::array();
  for (const std::string& id : missing) out.push_back(id);
  return out;
}

// An empty axis means that the request did not name it and the item keeps its present value there.
struct Move {
  std::string id;
  std::optional<float> x;
  std::optional<float> y;
};

// An empty result means either absent or refused, and only bad tells them apart. The flag is set
// but not cleared here, so one variable can gather the outcome of several checks.
std::optional<float> coordinate(const Json& entry, std::string_view key, bool& bad) {
  const auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  // 50000 and -50000 pass, 50000.5 does not. Written as a negated comparison so that a NaN, which
  // compares false with everything, is refused as well.
  if (!it->is_number() || !(std::fabs(it->get<double>()) <= kMaxCoordinate)) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<float>(it->get<double>());
}

// An offset that the request leaves out stays at 24, so {"id": "a", "offsetX": 100} shifts the
// copy by 100 across and 24 down.
struct Duplicate {
  std::string id;
  double offset_x = kDefaultOffset;
  double offset_y = kDefaultOffset;
};

// x + offset added as 32-bit floats; a sum beyond the float range is held at its edge, where the
// board's bounds check refuses it like any other far position.
float offset_coordinate(float at, double offset) {
  // The offset is clamped before the cast, because converting a double beyond the float range is
  // undefined. An offset of 1e300 thus becomes the largest float, and if adding it overflows to
  // infinity the sum is brought back to that value.
  constexpr float kMax = std::numeric_limits<float>::max();
  const float step = static_cast<float>(std::clamp<double>(offset, -kMax, kMax));
  const float sum = at + step;
  if (std::isfinite(sum)) return sum;
  return sum > 0 ? kMax : -kMax;
}

// A fresh 8-digit id that no item or edge of the board has and that this call has not handed
// out yet: two equal ids would make every later first-match lookup reach the wrong item.
class FreshIds {
 public:
  explicit FreshIds(const board::Board& board) {
    // Items and edges draw from one pool, so a new edge id cannot equal an item's id either.
    taken_.reserve(board.items.size() + board.edges.size());
    for (const BoardItem& item : board.items) taken_.insert(item.id);
    for (const types::BoardEdge& edge : board.edges) taken_.insert(edge.id);
  }
  std::string next() {
    for (;;) {
      std::string id = first_party_mcp::new_shot_id();
      // Inserting tests and reserves in one step; a taken id makes the insert fail and the loop
      // draws again.
      if (taken_.insert(id).second) return id;
    }
  }

 private:
  std::unordered_set<std::string> taken_;
};

}  // namespace

void set_node_edit_before_save_hook_for_testing(std::function<void(std::string_view)> hook) {
  // Passing an empty function removes the hook.
  before_save_hook() = std::move(hook);
}

Json h_delete_nodes(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<std::string> ids = text_elements(args, "nodeIds");
  if (ids.empty()) throw bad_request(kDeleteEmpty);
  // The tool counts what the board lost, not what was asked for, so repeated or unknown ids do not
  // raise the number. If the board goes from 10 items to 9 after a request for three ids, the
  // answer is deleted 1, requested 3.
  const std::size_t before = node_graph::load_board_items(project_id).size();
  board::batch_delete_items(project_id, ids);
  const std::size_t after = node_graph::load_board_items(project_id).size();
  Json out = Json::object();
  // The sizes are unsigned and come from two separate loads. If another writer added items in
  // between, say 10 before and 12 after, the difference would wrap to a huge number; 0 is reported
  // instead.
  out["deleted"] = static_cast<std::uint64_t>(before > after ? before - after : 0);
  out["requested"] = static_cast<std::uint64_t>(ids.size());
  return out;
}

Json h_rename_nodes(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  struct Rename {
    std::string id;
    std::string name;
  };
  std::vector<Rename> renames;
  // The whole list is checked before the first rename, because photo renames take effect at once
  // and could not be taken back for a bad entry further down.
  for (const Json& entry : entries_of(args, "updates", kRenameEmpty)) {
    const std::string* id = entry.is_object() ? node_id_member(entry, "nodeId") : nullptr;
    const auto name = entry.is_object() ? entry.find("name") : entry.end();
    if (!id || name == entry.end() || !name->is_string()) throw bad_request(kRenameBad);
    renames.push_back({*id, name->get<std::string>()});
  }

  // Photo entries: the first item with the id is a photo. Each is renamed (file and board) on
  // its own, in list order; the first failure ends the call.
  std::unordered_set<std::string> photo_ids;
  std::size_t renamed = 0;
  {
    const std::vector<BoardItem> items = node_graph::load_board_items(project_id);
    const FirstIndex index(items);
    // All photos are picked from one snapshot before any is renamed. The pointers refer into
    // renames, which no longer grows.
    std::vector<const Rename*> photos;
    for (const Rename& r : renames) {
      const auto at = index.find(r.id);
      if (at && items[*at].kind == "photo") photos.push_back(&r);
    }
    for (const Rename* r : photos) {
      // A throw here also skips the text renames, which come later, while the photos already done
      // stay renamed. A photo listed twice is renamed twice and counted twice.
      registry::rename_board_photo(project_id, r->id, r->name);
      photo_ids.insert(r->id);
      ++renamed;
    }
  }

  // Has to be loaded after the photo renames: saving a copy taken earlier would put their old
  // board entries back.
  board::Board board = board::load_board(project_id);
  const FirstIndex index(board.items);
  std::vector<std::string> missing;
  bool changed = false;
  for (const Rename& r : renames) {
    // Already handled above; without this the new name would also be written into the photo's
    // text.
    if (photo_ids.contains(r.id)) continue;
    const auto at = index.find(r.id);
    if (!at) {
      missing.push_back(r.id);
      continue;
    }
    BoardItem& item = board.items[*at];
    // An item without text differs from every name, even "", so giving it an empty name counts as
    // a change and is saved.
    if (item.text == r.name) continue;
    item.text = r.name;
    changed = true;
    ++renamed;
  }
  if (changed) save(project_id, board);
  Json out = Json::object();
  out["missing"] = missing_json(missing);
  out["renamed"] = static_cast<std::uint64_t>(renamed);
  return out;
}

Json h_move_nodes(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::vector<Move> moves;
  for (const Json& entry : entries_of(args, "moves", kMoveEmpty)) {
    if (!entry.is_object()) throw bad_request(kMoveBad);
    const std::string* id = node_id_member(entry, "nodeId");
    bool bad = !id || (!entry.contains("x") && !entry.contains("y"));
    // These keys ask for a place in a tree or list, while this tool only sets positions. An entry
    // with one of them is refused even if x and y are fine, so that the wish is not silently
    // ignored.
    for (const char* placement : {"before", "after", "parentId", "index"}) bad = bad || entry.contains(placement);
    const std::optional<float> x = coordinate(entry, "x", bad);
    const std::optional<float> y = coordinate(entry, "y", bad);
    // Must come before the line below, which dereferences id; a null id has set bad.
    if (bad) throw bad_request(kMoveBad);
    moves.push_back({*id, x, y});
  }

  board::Board board = board::load_board(project_id);
  const FirstIndex index(board.items);
  std::vector<std::string> missing;
  std::size_t moved = 0;
  for (const Move& m : moves) {
    const auto at = index.find(m.id);
    if (!at) {
      missing.push_back(m.id);
      continue;
    }
    BoardItem& item = board.items[*at];
    bool changed = false;
    // Compared as floats, the precision in which the move was stored. A request for 0.1 then
    // equals a stored 0.1f, whereas the double 0.1 would differ and cause a needless save.
    if (m.x && static_cast<float>(item.x) != *m.x) {
      item.x = *m.x;
      changed = true;
    }
    if (m.y && static_cast<float>(item.y) != *m.y) {
      item.y = *m.y;
      changed = true;
    }
    // Counts entries that changed something, not distinct nodes: moving one node to two new places
    // in the same call counts 2, and the last place stays.
    if (changed) ++moved;
  }
  if (moved > 0) save(project_id, board);
  Json out = Json::object();
  out["missing"] = missing_json(missing);
  out["moved"] = static_cast<std::uint64_t>(moved);
  return out;
}

// Works in stages: check the requests, copy the items aside, repair the links among the copies,
// clone the edges between them, then append and save everything together. New groups are added to
// the board in memory along the way and reach the store with that one save.
Json h_duplicate_nodes(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::vector<Duplicate> requests;
  for (const Json& entry : entries_of(args, "nodes", kDuplicateEmpty)) {
    if (!entry.is_object()) throw bad_request(kDuplicateBad);
    // A present `id` decides, whatever `nodeId` holds.
    const std::string* id = node_id_member(entry, entry.contains("id") ? "id" : "nodeId");
    if (!id || entry.contains("parentId")) throw bad_request(kDuplicateBad);
    Duplicate d{*id};
    // Each key is paired with the field it fills. A missing key leaves the default, and a value
    // that is not a number refuses the whole call.
    for (auto [key, offset] : {std::pair{"offsetX", &d.offset_x}, std::pair{"offsetY", &d.offset_y}}) {
      const auto it = entry.find(key);
      if (it == entry.end()) continue;
      if (!it->is_number()) throw bad_request(kDuplicateBad);
      *offset = it->get<double>();
    }
    requests.push_back(std::move(d));
  }

  board::Board board = board::load_board(project_id);
  const FirstIndex index(board.items);
  FreshIds fresh(board);
  // In 64 bits and held at the largest stacking value, so that copies of an item at the top
  // stay in front instead of wrapping round behind every item.
  constexpr std::int64_t kTopZ = std::numeric_limits<std::int32_t>::max();
  std::int64_t next_z = 1;
  if (!board.items.empty()) {
    // Starts at the lowest 32-bit value so that boards with only negative z work: a top of -5
    // gives the first copy -4. With items at 3 and 7 the copies get 8, 9 and so on; with one at
    // 2147483647 they all get that value.
    std::int64_t top = std::numeric_limits<std::int32_t>::min();
    for (const BoardItem& item : board.items) top = std::max<std::int64_t>(top, item.z);
    next_z = std::min(top + 1, kTopZ);
  }

  std::vector<BoardItem> copies;
  std::vector<std::string> missing;
  Json duplicated = Json::array();
  // Maps an original id to its copy. If a node is requested twice, the later copy replaces the
  // earlier one here: for a, b, a the copies are a1, b1, a2, and an edge from a to b is cloned as
  // a2 to b1.
  std::unordered_map<std::string, std::string> copy_of;
  for (const Duplicate& d : requests) {
    const auto at = index.find(d.id);
    if (!at) {
      missing.push_back(d.id);
      continue;
    }
    // Copied out, not appended to the board yet: growing board.items could move its elements and
    // leave the views in index dangling.
    BoardItem copy = board.items[*at];
    copy.id = fresh.next();
    copy.x = offset_coordinate(copy.x, d.offset_x);
    copy.y = offset_coordinate(copy.y, d.offset_y);
    copy.z = static_cast<std::int32_t>(next_z);
    next_z = std::min(next_z + 1, kTopZ);
    duplicated.push_back(Json{{"from", d.id}, {"to", copy.id}});
    copy_of[d.id] = copy.id;
    copies.push_back(std::move(copy));
  }

  std::unordered_map<std::string, std::string> moodboard_group_of;
  // A second pass, because a connector may point to an item that comes later in the request, and
  // copy_of is complete only once every copy exists.
  for (BoardItem& copy : copies) {
    if (!copy.presentation) continue;
    types::BoardPresentation& p = *copy.presentation;
    for (std::optional<std::string>* connector : {&p.connectorFrom, &p.connectorTo}) {
      if (!*connector) continue;
      const auto it = copy_of.find(**connector);
      if (it != copy_of.end()) {
        *connector = it->second;
      } else {
        // The other end was not copied, so the link is cleared; kept, it would tie the copy to an
        // original item.
        connector->reset();
      }
    }
    if (!p.templateId || !p.templateId->starts_with(kMoodboardTemplatePrefix)) continue;
    if (p.slotId && p.slotId->starts_with(kInstanceSlotPrefix)) p.slotId.reset();
    // Copies from one group share a key and so one new group, while an ungrouped copy uses its own
    // new id and gets a group to itself. With a and b in group g and c in none, the copies of a
    // and b share a new group and the copy of c has another.
    const std::string key = copy.group_id ? *copy.group_id : copy.id;
    auto [slot, fresh_group] = moodboard_group_of.try_emplace(key);
    if (fresh_group) slot->second = std::string(kMoodboardCopyPrefix) + ids::uuid_v4();
    const std::string& group = slot->second;
    // Only the first copy to reach a new group sets it up, taking colour and metadata from the old
    // group. An old group without a colour entry, or no old group, gives gray and copies no
    // metadata that is not there.
    if (!board.groups.contains(group)) {
      const auto colour = board.groups.find(key);
      board.groups[group] = colour != board.groups.end() ? colour->second : std::string("gray");
      if (const auto meta = board.group_meta.find(key); meta != board.group_meta.end()) {
        board.group_meta[group] = meta->second;
      }
    }
    copy.group_id = group;
    // Derived from the new id, so a copy with id 12345678 gets "12345678-versions" and does not
    // join the versions of its original.
    if (copy.kind == "photo" && copy.version_group_id) copy.version_group_id = copy.id + "-versions";
  }

  std::vector<types::BoardEdge> edges;
  for (const types::BoardEdge& edge : board.edges) {
    const auto from = copy_of.find(edge.from);
    const auto to = copy_of.find(edge.to);
    // An edge is cloned only when both its ends were copied; one leading to an item outside the
    // request stays with the original alone.
    if (from == copy_of.end() || to == copy_of.end()) continue;
    edges.push_back({fresh.next(), from->second, edge.from_port, to->second, edge.to_port});
  }
  const std::uint64_t edges_cloned = edges.size();

  if (!copies.empty()) {
    // From here on index must not be used, since the insert may move the items its keys point
    // into.
    board.items.insert(board.items.end(), std::make_move_iterator(copies.begin()),
                       std::make_move_iterator(copies.end()));
    board.edges.insert(board.edges.end(), std::make_move_iterator(edges.begin()),
                       std::make_move_iterator(edges.end()));
    save(project_id, board);
  }
  Json out = Json::object();
  out["duplicated"] = std::move(duplicated);
  out["edgesCloned"] = edges_cloned;
  out["missing"] = missing_json(missing);
  return out;
}

// Photos get no special treatment here, unlike in h_rename_nodes: only the item's text changes and
// the asset file keeps its name.
Json h_set_text_content(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  struct Update {
    std::string id;
    std::string text;
  };
  std::vector<Update> updates;
  for (const Json& entry : entries_of(args, "updates", kTextEmpty)) {
    if (!entry.is_object()) throw bad_request(kTextBad);
    const std::string* id = node_id_member(entry, "nodeId");
    // A present textContent decides, whatever `text` holds.
    const auto text = entry.find(entry.contains("textContent") ? "textContent" : "text");
    if (!id || text == entry.end() || !text->is_string()) throw bad_request(kTextBad);
    updates.push_back({*id, text->get<std::string>()});
  }

  board::Board board = board::load_board(project_id);
  const FirstIndex index(board.items);
  std::vector<std::string> missing;
  std::size_t updated = 0;
  for (const Update& u : updates) {
    const auto at = index.find(u.id);
    if (!at) {
      missing.push_back(u.id);
      continue;
    }
    BoardItem& item = board.items[*at];
    // Equal text is skipped and not counted, so repeating a call reports 0 updated and writes
    // nothing. Two entries for one node apply in list order, and the last text stays.
    if (item.text == u.text) continue;
    item.text = u.text;
    ++updated;
  }
  if (updated > 0) save(project_id, board);
  Json out = Json::object();
  out["missing"] = missing_json(missing);
  out["updated"] = static_cast<std::uint64_t>(updated);
  return out;
}

Json h_finish_working_on_nodes(const Json& args) {
  Json out = Json::object();
  out["fileId"] = first_party_mcp::resolve_project(args);
  out["note"] = kFinishNote;
  const std::vector<std::string> ids = text_elements(args, "nodeIds");
  // The ids are echoed as given, without a look at the board, so unknown ones appear too. No
  // usable id gives the text "all" instead of a list.
  out["released"] = ids.empty() ? Json("all") : Json(ids);
  return out;
}

// Each key has to match the name under which the dispatcher looks the handler up; a handler left
// out here is not added to the table by this family.
void add_node_edit_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_delete_nodes"] = &internal::entry<&h_delete_nodes>;
  table["h_rename_nodes"] = &internal::entry<&h_rename_nodes>;
  table["h_move_nodes"] = &internal::entry<&h_move_nodes>;
  table["h_duplicate_nodes"] = &internal::entry<&h_duplicate_nodes>;
  table["h_set_text_content"] = &internal::entry<&h_set_text_content>;
  table["h_finish_working_on_nodes"] = &internal::entry<&h_finish_working_on_nodes>;
}

}  // namespace zorv::canvas_tools
