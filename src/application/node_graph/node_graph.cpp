/*
 * Reads a workflow graph already held in memory and either returns a node of it, refuses bad
 * parameters or turns a transform node into prompt text. Both lookups share one template, so the
 * const and the mutable version follow the same rules. The parameter check and the directive text
 * need neither the board nor a prior lookup. Only the board loader touches storage.
 */
#include "node_graph/node_graph.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/error.hpp"

namespace zorv::node_graph {

namespace {

// The first item with the id settles the result: if it is not a workflow node the search ends with
// 400, even when a later item with the same id would be one.
template <class Items> auto& find_in(Items& items, std::string_view id) {
  for (auto& item : items) {
    if (item.id != id) continue;
    if (item.kind != "node" || !item.node)
      throw AppError::client(400, fmt::format("Node \"{}\" is not a workflow node.", id));
    return item;
  }
  throw AppError::client(404, fmt::format("Node \"{}\" not found on the board of this file.", id));
}

// nlohmann::json keeps object keys in byte order, which is the order both rules list them in.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

const types::BoardItem& find_node_item(const std::vector<types::BoardItem>& items, std::string_view id) {
  return find_in(items, id);
}

types::BoardItem& find_node_item(std::vector<types::BoardItem>& items, std::string_view id) {
  return find_in(items, id);
}

std::vector<types::BoardItem> load_board_items(std::string_view project_id) {
  return std::move(board::load_board(project_id).items);
}

void validate_board_node_params(std::string_view node_kind, const std::optional<std::string>& model,
                                const nlohmann::json& params) {
  if (params.is_null()) return;
  if (!params.is_object()) throw AppError::client(400, "params must be a JSON object.");
  if (node_kind != "generation" || !model || !model->starts_with("zorv:")) return;
  std::vector<std::string> offending;
  // Keys are gathered rather than refused one by one, so a single error names them together:
  // {"seed":1,"count":2,"steps":30} reports "seed, steps".
  for (const auto& [key, value] : params.items())
    if (key != "count" && key != "num_images" && key != "num_outputs") offending.push_back(key);
  if (offending.empty()) return;
  throw AppError::client(
      400, fmt::format("params [{}] can't run on the Zorv-served model \"{}\" - the server accepts only "
                       "count, num_images, num_outputs. Drop them or pick a local model.",
                       join(offending, ", "), *model));
}

std::optional<std::string> transform_directive(const types::BoardNodeData& node) {
  if (node.nodeKind != "transform" || !node.transformId) return std::nullopt;
  static const nlohmann::json kNull;
  const nlohmann::json& params = node.params ? node.params->value() : kNull;
  // The title is params.transformTitle when that is a string, else the label, else the transform
  // id.
  std::string title = node.label.value_or(*node.transformId);
  if (params.is_object()) {
    auto it = params.find("transformTitle");
    if (it != params.end() && it->is_string()) title = it->get<std::string>();
  }
  std::vector<std::string> settings;
  // With params {"mode":"soft","radius":4,"seed":null,"transformTitle":"Blur"} the text becomes
  // "Apply transform: Blur (mode=soft, radius=4)". Null values and empty strings count as unset,
  // strings go in without quotes, and other values appear as compact JSON.
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      if (key == "transformTitle" || value.is_null()) continue;
      if (value.is_string()) {
        if (value.get_ref<const std::string&>().empty()) continue;
        settings.push_back(fmt::format("{}={}", key, value.get_ref<const std::string&>()));
      } else {
        settings.push_back(fmt::format("{}={}", key, value.dump()));
      }
    }
  }
  if (settings.empty()) return fmt::format("Apply transform: {}", title);
  return fmt::format("Apply transform: {} ({})", title, join(settings, ", "));
}

}  // namespace zorv::node_graph
