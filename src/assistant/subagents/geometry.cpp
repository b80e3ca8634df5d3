/*
 * Predicts the rectangles a board tool call would produce and tests them against a region, without
 * changing the board. current_rects takes a snapshot by node id, resulting_rects applies the
 * call's arguments to it, and rects_outside names the nodes whose result leaves the region.
 * Entries that are malformed or name a node missing from the snapshot yield no pair, so the
 * containment test does not see them. Apart from this, with_node_positions adds node positions to
 * a payload.
 */
#include "subagents/geometry.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "agent/agent_stream.hpp"
#include "tools/style_updates.hpp"

namespace zorv::subagents {

namespace {

using Json = nlohmann::json;

constexpr float kDuplicateOffset = 24.0F;

// Any JSON number as a 32-bit float; a value beyond the float range becomes an infinity, which
// no containment test passes.
std::optional<float> geometry_number(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

// The result points into rects and lives only as long as that map. A non-null result also proves
// that nodeId is a string, which lets the callers read it again without a check.
const Region* geometry_find(const CurrentRects& rects, const Json& element) {
  if (!element.is_object()) return nullptr;
  const auto id = element.find("nodeId");
  if (id == element.end() || !id->is_string()) return nullptr;
  const auto found = rects.find(id->get_ref<const std::string&>());
  return found == rects.end() ? nullptr : &found->second;
}

const Json* geometry_array(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it != args.end() && it->is_array() ? &*it : nullptr;
}

// A missing coordinate keeps its current value: a node at (10, 20) moved with only x 40 ends at
// (40, 20), its size unchanged. Each move starts from the snapshot, not from an earlier move in
// the same call.
RectPairs geometry_moves(const CurrentRects& current, const Json& args) {
  RectPairs out;
  const Json* moves = geometry_array(args, "moves");
  if (!moves) return out;
  for (const Json& m : *moves) {
    const Region* now = geometry_find(current, m);
    if (!now) continue;
    Region r = *now;
    r.x = geometry_number(m, "x").value_or(now->x);
    r.y = geometry_number(m, "y").value_or(now->y);
    out.emplace_back(m.at("nodeId").get<std::string>(), r);
  }
  return out;
}

// Pairs the source node's id with the rectangle of its copy. A node at (100, 50) with only offsetX
// 10 gives a copy at (110, 74).
RectPairs geometry_duplicates(const CurrentRects& current, const Json& args) {
  RectPairs out;
  const Json* nodes = geometry_array(args, "nodes");
  if (!nodes) return out;
  for (const Json& n : *nodes) {
    const Region* now = geometry_find(current, n);
    if (!now) continue;
    Region r = *now;
    r.x = now->x + geometry_number(n, "offsetX").value_or(kDuplicateOffset);
    r.y = now->y + geometry_number(n, "offsetY").value_or(kDuplicateOffset);
    out.emplace_back(n.at("nodeId").get<std::string>(), r);
  }
  return out;
}

RectPairs geometry_styles(const CurrentRects& current, const Json& args) {
  RectPairs out;
  auto updates = first_party_mcp::board_style_updates(args);
  if (!updates) return out;
  // The rectangles changed so far: a later update of a node starts where the earlier one left
  // it. Only touched nodes are held here, so the board's map is never copied.
  std::unordered_map<std::string_view, Region> changed;
  out.reserve(updates->size());
  for (const first_party_mcp::StyleUpdate& u : *updates) {
    Region r;
    // Looking in changed first makes updates add up: width 300 followed by left 40 on one node
    // yields two pairs, the second with both changes, and both get tested.
    if (const auto c = changed.find(u.node_id); c != changed.end()) {
      r = c->second;
    } else if (const auto b = current.find(u.node_id); b != current.end()) {
      r = b->second;
    } else {
      continue;
    }
    const Json& styles = *u.styles;
    for (auto [key, field] : {std::pair{"left", &Region::x}, std::pair{"top", &Region::y},
                              std::pair{"width", &Region::w}, std::pair{"height", &Region::h}}) {
      const auto v = styles.find(key);
      if (v == styles.end()) continue;
      // A value that gives no length leaves the field as it was.
      if (const std::optional<double> len = first_party_mcp::style_len(*v))
        r.*field = static_cast<float>(*len);
    }
    out.emplace_back(u.node_id, r);
    // The key views the pair's own copy of the id only until `out` grows; the board map's key
    // is stable, so that one is used.
    changed.insert_or_assign(std::string_view(current.find(u.node_id)->first), r);
  }
  return out;
}

}  // namespace

CurrentRects current_rects(const board::Board& board) {
  CurrentRects out;
  out.reserve(board.items.size());
  // If an id occurs twice, the later item wins.
  for (const board::BoardItem& item : board.items)
    out.insert_or_assign(item.id, Region{item.x, item.y, item.w, item.h});
  return out;
}

// Tool names must match exactly; another tool yields no pairs, so nothing counts as outside.
RectPairs resulting_rects(const CurrentRects& current, std::string_view tool, const Json& args) {
  if (tool == "move_nodes") return geometry_moves(current, args);
  if (tool == "duplicate_nodes") return geometry_duplicates(current, args);
  if (tool == "update_styles") return geometry_styles(current, args);
  return {};
}

Json with_node_positions(Json payload, std::string_view project_id,
                         const std::vector<std::string>& node_ids) {
  std::vector<Json> nodes = agent::agent_stream::node_positions(project_id, node_ids);
  // The object check matters because operator[] with a key throws on an array or string and turns
  // null into an object. An existing "nodes" entry is replaced.
  if (!nodes.empty() && payload.is_object()) payload["nodes"] = std::move(nodes);
  return payload;
}

// The tolerance widens the region on all four sides, and touching the widened edge still counts as
// inside. A NaN in the rectangle fails a comparison and so counts as outside.
bool rect_inside(const Region& rect, const Region& region) {
  const float t = kContainmentTolerance;
  return rect.x >= region.x - t && rect.y >= region.y - t &&
         rect.x + rect.w <= region.x + region.w + t && rect.y + rect.h <= region.y + region.h + t;
}

// Keeps the order of the pairs and does not merge repeats, so a node with two outside rectangles
// is listed twice.
std::vector<std::string> rects_outside(const RectPairs& pairs, const Region& region) {
  std::vector<std::string> out;
  for (const auto& [id, rect] : pairs)
    if (!rect_inside(rect, region)) out.push_back(id);
  return out;
}

// Ids without a rectangle are skipped rather than reported as outside.
std::vector<std::string> placed_outside_region(const std::vector<std::string>& ids,
                                               const CurrentRects& rects, const Region& region) {
  RectPairs pairs;
  for (const std::string& id : ids)
    if (const auto found = rects.find(id); found != rects.end()) pairs.emplace_back(id, found->second);
  return rects_outside(pairs, region);
}

}  // namespace zorv::subagents
