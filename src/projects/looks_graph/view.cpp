#include "looks_graph/view.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::looks_graph {

namespace {

using nlohmann::ordered_json;

const ordered_json* member(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const ordered_json& object, std::string_view key) {
  const ordered_json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A trim point counts only as a number of at least 0 (unsigned, signed or floating).
std::optional<double> point_member(const ordered_json& object, std::string_view key) {
  const ordered_json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double seconds = v->get<double>();
  if (!(seconds >= 0)) return std::nullopt;
  return seconds;
}

NodeData node_data(const ordered_json& node) {
  NodeData out;
  const ordered_json* data = member(node, "data");
  if (!data) return out;
  if (auto asset = string_member(*data, "asset")) {
    const std::string_view trimmed = text::trim(*asset);
    if (!trimmed.empty()) out.asset = std::string(trimmed);
  }
  out.in_s = point_member(*data, "in_s");
  out.out_s = point_member(*data, "out_s");
  return out;
}

bool trimmed_equal(const std::optional<std::string>& stored, std::string_view requested) {
  return stored && text::trim(*stored) == requested;
}

bool trimmed_equal_ignoring_case(const std::optional<std::string>& stored,
                                 std::string_view requested) {
  if (!stored) return false;
  const std::string_view name = text::trim(*stored);
  return name.size() == requested.size() &&
         text::to_ascii_lowercase(name) == text::to_ascii_lowercase(requested);
}

}  // namespace

GraphView view(const ordered_json& graph) {
  GraphView out;
  if (const ordered_json* nodes = member(graph, "nodes"); nodes && nodes->is_array()) {
    for (const ordered_json& node : *nodes) {
      auto id = string_member(node, "id");
      if (!id) continue;
      Node n;
      n.id = std::move(*id);
      if (auto kind = string_member(node, "kind")) n.kind = std::move(*kind);
      n.data = node_data(node);
      out.nodes.push_back(std::move(n));
    }
  }
  if (const ordered_json* looks = member(graph, "selections"); looks && looks->is_array()) {
    for (const ordered_json& look : *looks) {
      if (!look.is_object()) continue;
      Look l;
      l.id = string_member(look, "id");
      l.direction_id = string_member(look, "direction_id");
      l.name = string_member(look, "name");
      if (const ordered_json* ids = member(look, "node_ids"); ids && ids->is_array()) {
        for (const ordered_json& id : *ids) {
          if (id.is_string()) l.node_ids.push_back(id.get<std::string>());
        }
      }
      out.selections.push_back(std::move(l));
    }
  }
  return out;
}

const Look* find_look(const GraphView& graph, std::string_view requested) {
  const std::string_view key = text::trim(requested);
  if (key.empty()) return nullptr;
  for (const Look& look : graph.selections) {
    if (trimmed_equal(look.id, key) || trimmed_equal(look.direction_id, key) ||
        trimmed_equal_ignoring_case(look.name, key)) {
      return &look;
    }
  }
  return nullptr;
}

const Node* find_node(const GraphView& graph, std::string_view id) {
  for (const Node& node : graph.nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

}  // namespace zorv::looks_graph
