/*
 * Answers questions about one tool call by finding its server and tool name in constant tables and
 * reading ids from the call's JSON by the rule in the matching row. The tables hold names and
 * rules; the small readers after them check shapes, so a missing member or wrong type yields
 * nothing instead of a throw. The walk near the end ignores tool names and collects ids from a
 * fixed set of member names, without repeats. Nothing here is mutable, so calls need no order, but
 * target_node_ids depends on is_node_write and workflow_write_node_ids passes media calls to
 * created_node_ids.
 */
#include "subagents/classify.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "tools/style_updates.hpp"

namespace zorv::subagents {

namespace {

using Json = nlohmann::json;

// These views refer to string literals, so the table rows that copy them stay valid for the whole
// run.
constexpr std::string_view kDesign = "zorv-design";
constexpr std::string_view kCanvas = "zorv-canvas";
constexpr std::string_view kMedia = "zorv-media";

struct ToolRow {
  std::string_view server;
  std::string_view tool;
};

// Node reads and node writes.
constexpr std::array<ToolRow, 4> kNodeReads = {{
    {kDesign, "get_children"},
    {kDesign, "get_node_info"},
    {kCanvas, "batch_get"},
    {kCanvas, "export_nodes"},
}};
// This list gates target_node_ids: a tool with a kTargets row but no row here would give no
// targets. The organize_board tool is absent, and native_moodboard_call recognizes it instead.
constexpr std::array<ToolRow, 11> kNodeWrites = {{
    {kDesign, "move_nodes"},
    {kDesign, "delete_nodes"},
    {kDesign, "rename_nodes"},
    {kDesign, "update_styles"},
    {kDesign, "duplicate_nodes"},
    {kDesign, "set_text_content"},
    {kCanvas, "add_note"},
    {kCanvas, "create_board_node"},
    {kCanvas, "update_board_node"},
    {kMedia, "inspo_send_to_board"},
    {kMedia, "explore_send_to_board"},
}};

struct SurfaceRow {
  std::string_view server;
  std::string_view tool;
  std::string_view surface;
};
// The two send_to_board tools have no row, so surface_item_id can name an item for them while
// tool_surface answers nothing. The array size is written out: one row too many does not compile,
// and a size set too high leaves rows with empty names at the end.
constexpr std::array<SurfaceRow, 32> kSurfaces = {{
    {kMedia, "generate", "assets"},
    {kMedia, "tag_assets", "assets"},
    {kMedia, "untag_assets", "assets"},
    {kMedia, "list_assets", "assets"},
    {kMedia, "upload_asset", "assets"},
    {kMedia, "update_asset", "assets"},
    {kMedia, "set_fact", "brain"},
    {kMedia, "add_memory", "brain"},
    {kMedia, "search_brain", "brain"},
    {kMedia, "list_clients", "brain"},
    {kMedia, "list_talents", "brain"},
    {kMedia, "inspo_get", "explore"},
    {kMedia, "inspo_list", "explore"},
    {kMedia, "inspo_search", "explore"},
    {kMedia, "explore_get", "explore"},
    {kMedia, "explore_deal", "explore"},
    {kMedia, "explore_search", "explore"},
    {kDesign, "get_look", "looks"},
    {kDesign, "list_looks", "looks"},
    {kDesign, "create_look", "looks"},
    {kDesign, "update_look", "looks"},
    {kDesign, "render_look", "looks"},
    {kDesign, "delete_look", "looks"},
    {kDesign, "add_shots", "shotlist"},
    {kDesign, "move_shot", "shotlist"},
    {kDesign, "update_shot", "shotlist"},
    {kDesign, "get_shotlist", "shotlist"},
    {kDesign, "set_call_sheet", "shotlist"},
    {kDesign, "list_planned_posts", "planner"},
    {kDesign, "set_planned_status", "planner"},
    {kDesign, "create_planned_post", "planner"},
    {kDesign, "update_planned_post", "planner"},
}};

// How an item id is read from a value: the non-empty string at a member, the non-empty first
// string of an array member, the non-empty string at one member else at another, or a brain
// entity reference.
enum class ItemRule { string_at, first_of, string_else, brain_entity };
// The second member name is the fallback for string_else and the kind for brain_entity; the other
// rules ignore it.
struct ItemRow {
  std::string_view server;
  std::string_view tool;
  ItemRule rule;
  std::string_view key;
  std::string_view other = {};
};

// Item ids from a call's arguments.
constexpr std::array<ItemRow, 18> kArgItems = {{
    {kDesign, "get_look", ItemRule::string_at, "lookId"},
    {kDesign, "update_look", ItemRule::string_at, "lookId"},
    {kDesign, "render_look", ItemRule::string_at, "lookId"},
    {kDesign, "delete_look", ItemRule::string_at, "lookId"},
    {kDesign, "move_shot", ItemRule::string_at, "shot"},
    {kDesign, "update_shot", ItemRule::string_at, "shot"},
    {kDesign, "set_planned_status", ItemRule::string_at, "postId"},
    {kDesign, "update_planned_post", ItemRule::string_at, "postId"},
    {kMedia, "set_fact", ItemRule::string_at, "entity"},
    {kMedia, "add_memory", ItemRule::string_at, "entity"},
    {kMedia, "search_brain", ItemRule::string_at, "entity"},
    {kMedia, "inspo_get", ItemRule::string_at, "id"},
    {kMedia, "explore_get", ItemRule::string_at, "id"},
    {kMedia, "tag_assets", ItemRule::first_of, "filenames"},
    {kMedia, "untag_assets", ItemRule::first_of, "filenames"},
    {kMedia, "update_asset", ItemRule::string_at, "filename"},
    {kMedia, "inspo_send_to_board", ItemRule::first_of, "itemIds"},
    {kMedia, "explore_send_to_board", ItemRule::first_of, "itemIds"},
}};

// Item ids from a call's structured result.
constexpr std::array<ItemRow, 15> kResultItems = {{
    {kDesign, "add_shots", ItemRule::first_of, "added"},
    {kDesign, "move_shot", ItemRule::string_at, "shotId"},
    {kDesign, "update_shot", ItemRule::string_at, "shotId"},
    {kDesign, "create_look", ItemRule::string_at, "lookId"},
    {kDesign, "update_look", ItemRule::string_at, "lookId"},
    {kDesign, "set_planned_status", ItemRule::string_at, "postId"},
    {kDesign, "create_planned_post", ItemRule::string_at, "postId"},
    {kDesign, "update_planned_post", ItemRule::string_at, "postId"},
    {kMedia, "tag_assets", ItemRule::first_of, "filenames"},
    {kMedia, "untag_assets", ItemRule::first_of, "filenames"},
    {kMedia, "upload_asset", ItemRule::string_at, "savedAs"},
    {kMedia, "update_asset", ItemRule::string_else, "renamedTo", "filename"},
    {kMedia, "set_fact", ItemRule::brain_entity, "entityId", "kind"},
    {kMedia, "add_memory", ItemRule::brain_entity, "entityId", "kind"},
    {kMedia, "search_brain", ItemRule::brain_entity, "entityId", "kind"},
}};

// Node ids a write targets, by tool name (the write predicate has checked the server).
enum class TargetRule { members, strings, style_updates, board_node };
// The key is read by the members and strings rules alone. The style_updates and board_node cases
// in target_node_ids do not look at it, so editing it in those rows changes nothing.
struct TargetRow {
  std::string_view tool;
  TargetRule rule;
  std::string_view key;
};
// A members row collects "nodeId" from each object of the array: moves of [{nodeId: a}, {nodeId:
// b}] gives a, b.
constexpr std::array<TargetRow, 7> kTargets = {{
    {"move_nodes", TargetRule::members, "moves"},
    {"rename_nodes", TargetRule::members, "updates"},
    {"set_text_content", TargetRule::members, "updates"},
    {"duplicate_nodes", TargetRule::members, "nodes"},
    {"delete_nodes", TargetRule::strings, "nodeIds"},
    {"update_styles", TargetRule::style_updates, ""},
    {"update_board_node", TargetRule::board_node, "nodeId"},
}};

// Ids a call created, from its structured result.
enum class CreatedRule { members, one, organize };
// What member means depends on the rule: for members it is the string inside each object of the
// key array, for organize it is a second array tried when key is absent, and for one it is unused.
struct CreatedRow {
  std::string_view server;
  std::string_view tool;
  CreatedRule rule;
  std::string_view key;
  std::string_view member = {};
};
// A duplicate_nodes result with duplicated of [{to: n7}, {to: n8}] gives n7, n8, the copies and
// not their sources.
constexpr std::array<CreatedRow, 8> kCreated = {{
    {kMedia, "inspo_send_to_board", CreatedRule::members, "placed", "boardItemId"},
    {kMedia, "explore_send_to_board", CreatedRule::members, "placed", "boardItemId"},
    {kDesign, "create_page", CreatedRule::one, "pageId"},
    {kDesign, "create_artboard", CreatedRule::one, "nodeId"},
    {kDesign, "duplicate_nodes", CreatedRule::members, "duplicated", "to"},
    {kCanvas, "create_board_node", CreatedRule::one, "nodeId"},
    {kCanvas, "add_note", CreatedRule::one, "nodeId"},
    {kCanvas, "organize_board", CreatedRule::organize, "createdItemIds", "itemIds"},
}};

// Node-graph ids a zorv-canvas call wrote (zorv-media calls give their created ids).
enum class WiredRule { one, ends, template_layout };
struct WiredRow {
  std::string_view tool;
  WiredRule rule;
};
// Rows carry no member names because workflow_write_node_ids fixes them per rule, and no server
// because it checks that before searching here.
constexpr std::array<WiredRow, 6> kWired = {{
    {"create_board_node", WiredRule::one},
    {"update_board_node", WiredRule::one},
    {"add_note", WiredRule::one},
    {"add_board_edge", WiredRule::ends},
    {"delete_board_edge", WiredRule::ends},
    {"organize_board", WiredRule::template_layout},
}};

// The walk's members: single texts at the top, arrays one level down, texts of their objects.
constexpr std::array<std::string_view, 10> kWalkTop = {
    "id", "itemId", "item_id", "lookId", "shotId", "shot_id", "postId", "post_id", "savedAs",
    "filename"};
// The order of this list is the order in which the walk visits the arrays, and so the order of the
// ids it returns.
constexpr std::array<std::string_view, 9> kWalkArrays = {
    "ids", "shot_ids", "added", "items", "results", "hits", "posts", "looks", "assets"};
// Position here sets the offering order within one object, so an object with both "id" and
// "filename" gives its id first.
constexpr std::array<std::string_view, 6> kWalkElement = {"id",     "itemId", "filename",
                                                          "shotId", "lookId", "postId"};

// Taking a span lets the read table of 4 rows and the write table of 11 share one search.
bool classify_listed(std::span<const ToolRow> rows, std::string_view server,
                     std::string_view tool) {
  return std::ranges::any_of(rows,
                             [&](const ToolRow& r) { return r.server == server && r.tool == tool; });
}

// Member `key` of an object; null when the value is no object or has no such member.
const Json* classify_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  // A member that holds JSON null is still returned, as a pointer to that null, so callers that
  // test presence alone count it as present.
  return it == value.end() ? nullptr : &*it;
}

// The pointer refers into the value and is good only while that value lives unchanged. An empty
// string is returned, not treated as missing.
const std::string* classify_string_at(const Json& value, std::string_view key) {
  const Json* m = classify_member(value, key);
  // The type test has to come first, because get_ref throws when the stored type differs.
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Folds a missing member, a non-string and "" into one negative answer. Nothing is trimmed, so a
// string of one space counts as an id.
std::optional<std::string> classify_non_empty_at(const Json& value, std::string_view key) {
  const std::string* s = classify_string_at(value, key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// Looks at the first element alone: ["", "a"] gives nothing, while ["a", 3] gives a.
std::optional<std::string> classify_first_of(const Json& value, std::string_view key) {
  const Json* m = classify_member(value, key);
  // The emptiness test must precede front(), which is undefined on an empty array.
  if (!m || !m->is_array() || m->empty()) return std::nullopt;
  const Json& first = m->front();
  if (!first.is_string() || first.get_ref<const std::string&>().empty()) return std::nullopt;
  return first.get<std::string>();
}

// Serves both item tables, so the value may be a call's arguments or its structured result.
std::optional<std::string> classify_item(const ItemRow& row, const Json& value) {
  switch (row.rule) {
    case ItemRule::string_at:
      return classify_non_empty_at(value, row.key);
    case ItemRule::first_of:
      return classify_first_of(value, row.key);
    case ItemRule::string_else:
      if (auto id = classify_non_empty_at(value, row.key)) return id;
      // An empty string counts as absent, so {renamedTo: "", filename: "a.png"} gives a.png.
      return classify_non_empty_at(value, row.other);
    case ItemRule::brain_entity: {
      std::optional<std::string> entity = classify_non_empty_at(value, row.key);
      if (!entity) return std::nullopt;
      // An entityId of e1 gives "client:e1" without a kind and "talent:e1" with kind "talent". A
      // kind without an entityId has already returned nothing above.
      std::string kind = classify_non_empty_at(value, row.other).value_or("client");
      kind += ':';
      kind += *entity;
      return kind;
    }
  }
  // The switch returns for each named rule; this line covers a value outside the enum. Leaving out
  // a default lets a compiler warn when a new rule has no case.
  return std::nullopt;
}

// Gives at most one id, and unlike classify_non_empty_at it keeps an empty string.
std::vector<std::string> classify_one(const Json& value, std::string_view key) {
  if (const std::string* s = classify_string_at(value, key)) return {*s};
  return {};
}

// Accepts null so that a classify_member result can be passed straight in. It appends, leaving
// earlier entries alone, and skips elements that are not strings: ["a", 1, "b"] adds a, b.
void classify_list_into(std::vector<std::string>& out, const Json* value) {
  if (!value || !value->is_array()) return;
  for (const Json& e : *value)
    if (e.is_string()) out.push_back(e.get<std::string>());
}

// Elements that are not objects need no separate test, because classify_string_at answers null for
// them.
void classify_members_into(std::vector<std::string>& out, const Json* value,
                           std::string_view key) {
  if (!value || !value->is_array()) return;
  for (const Json& e : *value)
    if (const std::string* s = classify_string_at(e, key)) out.push_back(*s);
}

// The walk gathers its trimmed, non-empty candidates (views into the walked value, which
// outlives the walk) and keeps the first of each in one open-addressing table of indices, so a
// result of many ids costs no allocation per id.
struct WalkList {
  // Kept in offering order with repeats; first_of_each drops the repeats later.
  std::vector<std::string_view> candidates;

  // The argument must be a string stored in the walked value. A temporary would leave a dangling
  // view in candidates.
  void offer(const std::string& text) {
    const std::string_view t = text::trim(text);
    if (!t.empty()) candidates.push_back(t);
  }

  // Removes repeats by linear probing, keeping the order of first appearance. It needs fewer than
  // UINT32_MAX candidates, since indices are 32 bits wide and that value marks a free slot.
  std::vector<std::string> first_of_each() const {
    std::vector<std::string> out;
    if (candidates.empty()) return out;
    // Doubling from 16 keeps the capacity a power of two, which the slot mask needs, and at least
    // twice the number of candidates. The table is then at most half full, so each probe ends at a
    // free slot. For 20 candidates it grows 16, 32, 64, stopping once it reaches 40 or more.
    std::size_t capacity = 16;
    while (capacity < candidates.size() * 2) capacity *= 2;
    constexpr std::uint32_t kEmpty = UINT32_MAX;
    std::vector<std::uint32_t> table(capacity, kEmpty);
    const std::hash<std::string_view> hash;
    out.reserve(candidates.size());
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
      const std::string_view c = candidates[i];
      // With a power of two the mask equals a remainder: for 16 slots a hash of 37 gives slot 5.
      std::size_t slot = hash(c) & (capacity - 1);
      bool seen = false;
      while (table[slot] != kEmpty) {
        // Different ids can land on the same slot, so the texts themselves are compared.
        if (candidates[table[slot]] == c) {
          seen = true;
          break;
        }
        // The mask wraps the step at the end of the table: in a table of 16, slot 15 is followed
        // by slot 0.
        slot = (slot + 1) & (capacity - 1);
      }
      if (seen) continue;
      table[slot] = i;
      // The view becomes an owned string here, so the result may outlive the walked value.
      out.emplace_back(c);
    }
    return out;
  }
};

// The element members of the walk in their offering order, found in one pass over the object.
void walk_element(WalkList& out, const Json& element) {
  // One pointer per kWalkElement entry, null until that member is seen. Collecting first and
  // offering afterwards makes the object's own key order irrelevant.
  std::array<const std::string*, kWalkElement.size()> found{};
  // The element must be an object, or get_ref throws; walk_item_ids_from_result checks this before
  // calling.
  for (const auto& [key, value] : element.get_ref<const Json::object_t&>()) {
    if (!value.is_string()) continue;
    for (std::size_t k = 0; k < kWalkElement.size(); ++k) {
      if (key == kWalkElement[k]) {
        found[k] = &value.get_ref<const std::string&>();
        break;
      }
    }
  }
  // {"filename": "f.png", "id": "x"} offers x and then f.png.
  for (const std::string* s : found)
    if (s) out.offer(*s);
}

}  // namespace

// The value itself has to be the array; an object that contains one gives an empty list.
std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> out;
  classify_list_into(out, &value);
  return out;
}

std::vector<std::string> member_string_list(const Json& value, std::string_view key) {
  std::vector<std::string> out;
  classify_members_into(out, &value, key);
  return out;
}

bool is_node_read(std::string_view server, std::string_view tool) {
  return classify_listed(kNodeReads, server, tool);
}

bool is_node_write(std::string_view server, std::string_view tool) {
  return classify_listed(kNodeWrites, server, tool);
}

std::optional<std::string> tool_surface(std::string_view server, std::string_view tool) {
  for (const SurfaceRow& r : kSurfaces)
    if (r.server == server && r.tool == tool) return std::string(r.surface);
  return std::nullopt;
}

// The first row for the tool settles the answer: if its member is missing or empty, no later row
// is tried.
std::optional<std::string> surface_item_id(std::string_view server, std::string_view tool,
                                           const Json& args) {
  for (const ItemRow& r : kArgItems)
    if (r.server == server && r.tool == tool) return classify_item(r, args);
  return std::nullopt;
}

// Covers calls whose arguments cannot name the item because the call makes it, such as
// create_look, add_shots and upload_asset.
std::optional<std::string> surface_item_id_from_result(std::string_view server,
                                                       std::string_view tool,
                                                       const Json& structured) {
  for (const ItemRow& r : kResultItems)
    if (r.server == server && r.tool == tool) return classify_item(r, structured);
  return std::nullopt;
}

std::vector<std::string> read_node_ids(std::string_view server, std::string_view tool,
                                       const Json& args) {
  std::vector<std::string> out;
  if (!is_node_read(server, tool)) return out;
  // The single id goes ahead of the list, and "root" is dropped only here: {nodeId: "a", nodeIds:
  // ["root", "b"]} gives a, root, b.
  if (const std::string* id = classify_string_at(args, "nodeId"); id && *id != "root")
    out.push_back(*id);
  classify_list_into(out, classify_member(args, "nodeIds"));
  return out;
}

std::vector<std::string> target_node_ids(std::string_view server, std::string_view tool,
                                         const Json& args) {
  std::vector<std::string> out;
  // This must come before the table search, since kTargets has no server column and would match
  // the tool name on any server.
  if (!is_node_write(server, tool)) return out;
  const auto row = std::ranges::find(kTargets, tool, &TargetRow::tool);
  // Writes such as add_note, create_board_node and the two send_to_board tools end here: they are
  // writes, but have no row naming target nodes.
  if (row == kTargets.end()) return out;
  switch (row->rule) {
    case TargetRule::members:
      classify_members_into(out, classify_member(args, row->key), "nodeId");
      break;
    case TargetRule::strings:
      classify_list_into(out, classify_member(args, row->key));
      break;
    case TargetRule::style_updates:
      if (auto updates = first_party_mcp::board_style_updates(args)) {
        out.reserve(updates->size());
        // The ids are moved out, so the parsed updates are spent after this loop.
        for (first_party_mcp::StyleUpdate& u : *updates) out.push_back(std::move(u.node_id));
      }
      break;
    case TargetRule::board_node: {
      // A present "nodeId" of any type decides: it never falls back to "node_id".
      const Json* id = classify_member(args, "nodeId");
      if (!id) id = classify_member(args, "node_id");
      if (id && id->is_string()) out.push_back(id->get<std::string>());
      break;
    }
  }
  return out;
}

std::vector<std::string> created_node_ids(std::string_view server, std::string_view tool,
                                          const Json& structured) {
  std::vector<std::string> out;
  for (const CreatedRow& r : kCreated) {
    if (r.server != server || r.tool != tool) continue;
    switch (r.rule) {
      case CreatedRule::members:
        classify_members_into(out, classify_member(structured, r.key), r.member);
        break;
      case CreatedRule::one:
        out = classify_one(structured, r.key);
        break;
      case CreatedRule::organize:
        // Presence decides, not content: an empty "createdItemIds" gives no ids even if "itemIds"
        // lists some.
        if (const Json* created = classify_member(structured, r.key))
          classify_list_into(out, created);
        else
          classify_list_into(out, classify_member(structured, r.member));
        break;
    }
    // This break sits outside the switch and ends the table loop after the matching row; the
    // breaks above leave just the switch.
    break;
  }
  return out;
}

std::vector<std::string> workflow_write_node_ids(std::string_view server, std::string_view tool,
                                                 const Json& structured) {
  // Media calls are answered from kCreated, so a send_to_board call gives the "boardItemId" of
  // each placed entry.
  if (server == kMedia) return created_node_ids(server, tool, structured);
  std::vector<std::string> out;
  if (server != kCanvas) return out;
  const auto row = std::ranges::find(kWired, tool, &WiredRow::tool);
  if (row == kWired.end()) return out;
  switch (row->rule) {
    case WiredRule::one:
      return classify_one(structured, "nodeId");
    case WiredRule::ends:
      // The order is from, then to, whatever the order in the JSON. If one end is missing the
      // other is still reported.
      for (std::string_view end : {"from", "to"})
        if (const std::string* s = classify_string_at(structured, end)) out.push_back(*s);
      break;
    case WiredRule::template_layout:
      // Without a "templateId" in the result, an organize_board call reports no graph ids here,
      // although created_node_ids still reads its ids.
      if (classify_member(structured, "templateId"))
        classify_list_into(out, classify_member(structured, "createdItemIds"));
      break;
  }
  return out;
}

// Top members are offered first, then the arrays, and repeats are removed across both at the end.
// {"id": "a", "items": ["b", {"id": " a "}]} gives a, b, because the padded id is trimmed before
// it is compared.
std::vector<std::string> walk_item_ids_from_result(const Json& value) {
  WalkList out;
  if (!value.is_object()) return {};
  for (std::string_view key : kWalkTop)
    if (const std::string* s = classify_string_at(value, key)) out.offer(*s);
  for (std::string_view key : kWalkArrays) {
    const Json* list = classify_member(value, key);
    if (!list || !list->is_array()) continue;
    for (const Json& e : *list) {
      // Elements may be bare id strings or objects; an array nested inside an array is skipped.
      if (e.is_string()) {
        out.offer(e.get_ref<const std::string&>());
      } else if (e.is_object()) {
        walk_element(out, e);
      }
    }
  }
  return out.first_of_each();
}

std::vector<std::string> walk_ids_from_tool_payload(const Json& payload) {
  if (const Json* structured = classify_member(payload, "structuredContent")) {
    std::vector<std::string> ids = walk_item_ids_from_result(*structured);
    // Once the structured part yields an id, ids elsewhere in the payload are ignored. An empty
    // walk falls through to the whole payload.
    if (!ids.empty()) return ids;
  }
  return walk_item_ids_from_result(payload);
}

Json with_walk_ids(Json payload, const std::vector<std::string>& ids) {
  // One id or none leaves the payload as it came, with no "itemId" added. Past this test
  // ids.front() is valid.
  if (ids.size() < 2 || !payload.is_object()) return payload;
  // Replaces an "itemIds" member that the payload already had.
  payload["itemIds"] = ids;
  // An existing string stays, even an empty one, while a missing member or a number such as 7
  // gives way to the first id.
  if (const auto it = payload.find("itemId"); it == payload.end() || !it->is_string())
    payload["itemId"] = ids.front();
  return payload;
}

// A "templateId" of any type counts, even null, because only its presence is tested. Arguments
// that are not an object give false.
bool native_moodboard_call(std::string_view server, std::string_view tool, const Json& args) {
  return server == kCanvas && tool == "organize_board" && classify_member(args, "templateId");
}

}  // namespace zorv::subagents
