/*
 * Answers read-only queries about board items as JSON. Each handler resolves the project, loads
 * the current items, filters them in stored order and returns the survivors whole through
 * node_json. get_children and get_tree_summary load the full board because they also need its
 * groups; the other handlers work from the item list alone. An unknown node id is an error in
 * get_node_info and get_children, while find_nodes and batch_get simply return fewer nodes or
 * none.
 */
#include "canvas_tools/node_reads.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "canvas_tools/file_tools.hpp"
#include "canvas_tools/internal/args.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"
#include "node_graph/node_graph.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::canvas_tools {

namespace {

using Json = nlohmann::json;

// Sent as `note` beside an empty `children` list when get_children is asked about an item instead
// of a group.
constexpr std::string_view kNoLinkedChildren =
    "Board items have no linked children; groups link members. Frame screenshots include contained "
    "items by position.";

// Only builds the 404; the caller has to throw it.
AppError node_not_found(std::string_view id) {
  return AppError::client(404, "Node \"" + std::string(id) + "\" not found on the board of this file.");
}

Json node_json(const types::BoardItem& item) { return json::to_value(item); }

// Null means the key is absent or its value is not a string. The pointer refers into `object`, so
// it is valid only while that object lives unchanged.
const std::string* string_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The find_nodes text test on a lower-cased query: a lone "*" matches every item; otherwise the
// query without its leading and trailing stars must occur in "<text>\n<src>" (lower case).
bool text_matches(const types::BoardItem& item, std::string_view query) {
  if (query == "*") return true;
  while (!query.empty() && query.front() == '*') query.remove_prefix(1);
  while (!query.empty() && query.back() == '*') query.remove_suffix(1);
  // A query of stars alone, such as "**", is stripped to nothing and matches every item. Inner
  // stars stay literal: "*red*" searches for "red", but "a*b" needs those three characters in the
  // item.
  if (query.empty()) return true;
  // The newline keeps a match from spanning both fields: text "ab" with src "cd" becomes "ab\ncd",
  // which "bc" does not match.
  std::string haystack = item.text.value_or("");
  haystack += '\n';
  haystack += item.src.value_or("");
  return unicode::to_lower_full(haystack).find(query) != std::string::npos;
}

// A batch_get pattern: its string `kind` must equal the item's kind and its string `text` must
// occur in the item's lower-cased text; a key that is not a string, or a pattern that is not an
// object, sets no condition.
bool pattern_matches(const types::BoardItem& item, const Json& pattern) {
  if (!pattern.is_object()) return true;
  // The kind comparison is exact and case-sensitive, unlike the text test below.
  if (const std::string* kind = string_member(pattern, "kind"); kind && item.kind != *kind) return false;
  if (const std::string* text = string_member(pattern, "text")) {
    // Stars have no special meaning here and src is not searched, which differs from text_matches.
    // An empty `text` occurs in every item and so excludes none.
    return unicode::to_lower_full(item.text.value_or("")).find(unicode::to_lower_full(*text)) !=
           std::string::npos;
  }
  return true;
}

}  // namespace

Json h_get_node_info(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = internal::text_arg(args, "nodeId");
  if (!id) throw AppError::client(400, "get_node_info requires nodeId.");
  for (const types::BoardItem& item : node_graph::load_board_items(project_id)) {
    if (item.id != *id) continue;
    Json out = Json::object();
    out["fileId"] = project_id;
    out["node"] = node_json(item);
    return out;
  }
  // A group id ends here too, since the loop compares item ids only.
  throw node_not_found(*id);
}

// The id is tried as the whole board, then as a group, then as an item. Because "root" is tested
// first, a group with that id could not be listed through it.
Json h_get_children(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  // One read of the whole board serves both the group test and the item list.
  const board::Board board = board::load_board(project_id);
  const std::optional<std::string> id = internal::text_arg(args, "nodeId");
  Json out = Json::object();
  out["fileId"] = project_id;
  Json children = Json::array();
  if (!id || *id == "root") {
    for (const types::BoardItem& item : board.items) children.push_back(node_json(item));
    out["node"] = "root";
  } else if (board.groups.contains(*id)) {
    // Membership is stored on the items, so the members are found by a scan. A group without
    // members gives count 0, not a 404.
    for (const types::BoardItem& item : board.items) {
      if (item.group_id && *item.group_id == *id) children.push_back(node_json(item));
    }
    out["node"] = *id;
  } else {
    // Tells an existing item, which gets an empty list and a note, from an unknown id, which is
    // refused.
    const bool is_item = std::ranges::any_of(board.items, [&](const auto& item) { return item.id == *id; });
    if (!is_item) throw node_not_found(*id);
    out["node"] = *id;
    out["note"] = kNoLinkedChildren;
  }
  // The count must be taken before `children` is moved into the result on the next line.
  out["count"] = static_cast<std::uint64_t>(children.size());
  out["children"] = std::move(children);
  return out;
}

Json h_get_tree_summary(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const board::Board board = board::load_board(project_id);
  // The keys are views of the group ids held in `board`, so the board must outlive this map and
  // its items must not change meanwhile.
  std::unordered_map<std::string_view, std::uint64_t> members;
  for (const types::BoardItem& item : board.items) {
    // An item whose group is not in board.groups is counted here but yields no row below. With
    // five items, three in a listed group and one in an unlisted one, the row says 3 and nodeCount
    // says 5.
    if (item.group_id) ++members[*item.group_id];
  }
  Json groups = Json::array();
  for (const auto& [id, color] : board.groups) {
    Json group = Json::object();
    group["color"] = color;
    const auto count = members.find(id);
    group["count"] = count == members.end() ? std::uint64_t{0} : count->second;
    group["id"] = id;
    const auto meta = board.group_meta.find(id);
    // The title is null both when the group has no metadata and when its metadata has no title.
    group["title"] = meta != board.group_meta.end() && meta->second.title ? Json(*meta->second.title)
                                                                          : Json(nullptr);
    groups.push_back(std::move(group));
  }
  Json out = Json::object();
  out["groups"] = std::move(groups);
  out["kinds"] = kinds_histogram(board.items);
  out["nodeCount"] = static_cast<std::uint64_t>(board.items.size());
  out["updatedAt"] = board.updated_at;
  out["version"] = board.version;
  return out;
}

// Scope, kind and text are combined with AND, and a condition that was not given is skipped.
Json h_find_nodes(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<types::BoardItem> items = node_graph::load_board_items(project_id);

  std::optional<std::string> query;
  // Lowered once here because text_matches lowers only the item's side.
  if (auto text = internal::text_arg(args, "textValue")) query = unicode::to_lower_full(*text);
  std::optional<std::string> kind;
  if (const auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const Json& filter : *it) {
      if (!filter.is_object()) continue;
      const std::string* property = string_member(filter, "property");
      const std::string* value = string_member(filter, "value");
      // The first usable filter wins and the rest are ignored: a "type" filter for "a" followed by
      // a "kind" filter for "b" searches for kind "a".
      if (property && value && (*property == "kind" || *property == "type")) {
        kind = *value;
        break;
      }
    }
  }
  const std::optional<std::string> scope = internal::text_arg(args, "nodeId");

  Json nodes = Json::array();
  for (const types::BoardItem& item : items) {
    // The scope is a group id, so ungrouped items drop out. "root" has no special meaning here,
    // unlike in get_children.
    if (scope && !(item.group_id && *item.group_id == *scope)) continue;
    if (kind && item.kind != *kind) continue;
    if (query && !text_matches(item, *query)) continue;
    nodes.push_back(node_json(item));
  }
  Json out = Json::object();
  out["count"] = static_cast<std::uint64_t>(nodes.size());
  out["nodes"] = std::move(nodes);
  return out;
}

// An item must be among the ids, when there are any, and must match at least one pattern, when
// there are any.
Json h_batch_get(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<types::BoardItem> items = node_graph::load_board_items(project_id);

  // The views point into `args`, and repeated ids collapse into one. A list without a single
  // string leaves the set empty, which means no id filter.
  std::unordered_set<std::string_view> ids;
  if (const auto it = args.find("nodeIds"); it != args.end() && it->is_array()) {
    for (const Json& id : *it) {
      if (id.is_string()) ids.insert(id.get_ref<const std::string&>());
    }
  }
  const Json* patterns = nullptr;
  // An empty array is treated as absent; otherwise none_of over no patterns would be true and
  // reject every item.
  if (const auto it = args.find("patterns"); it != args.end() && it->is_array() && !it->empty()) {
    patterns = &*it;
  }

  Json nodes = Json::array();
  for (const types::BoardItem& item : items) {
    // Checked before each item is added, so 250 matches return the first 200 in board order, and
    // `count` is then 200.
    if (nodes.size() >= kBatchGetCap) break;
    if (!ids.empty() && !ids.contains(item.id)) continue;
    if (patterns && std::ranges::none_of(*patterns, [&](const Json& p) { return pattern_matches(item, p); })) {
      continue;
    }
    nodes.push_back(node_json(item));
  }
  Json out = Json::object();
  out["count"] = static_cast<std::uint64_t>(nodes.size());
  out["nodes"] = std::move(nodes);
  return out;
}

void add_node_read_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_get_node_info"] = &internal::entry<&h_get_node_info>;
  table["h_get_children"] = &internal::entry<&h_get_children>;
  table["h_get_tree_summary"] = &internal::entry<&h_get_tree_summary>;
  table["h_find_nodes"] = &internal::entry<&h_find_nodes>;
  table["h_batch_get"] = &internal::entry<&h_batch_get>;
}

}  // namespace zorv::canvas_tools
