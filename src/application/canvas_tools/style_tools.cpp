#include "canvas_tools/style_tools.hpp"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "canvas_tools/internal/args.hpp"
#include "tools/resolve_project.hpp"
#include "tools/style_updates.hpp"

namespace zorv::canvas_tools {

namespace {

using Json = nlohmann::json;
using types::BoardItem;

constexpr std::string_view kUpdateStylesNote =
    "Only the board-mapped subset applies; any other style key is inert in this model and was dropped.";
constexpr const char* kHonored[] = {"left", "top", "width", "height", "zIndex", "backgroundColor"};

const Json* member(const Json& styles, std::string_view key) {
  const auto it = styles.find(key);
  return it == styles.end() ? nullptr : &*it;
}

// A JSON integer (never one written with a fraction or an exponent) as its low 32 bits; an
// unsigned one only up to the largest signed 64-bit value.
std::optional<std::int32_t> z_index(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (value.is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
  }
  return std::nullopt;
}

// A length key onto a float field: stored only when it is accepted and differs.
bool apply_length(const Json& styles, std::string_view key, types::FiniteF32& field) {
  const Json* value = member(styles, key);
  if (!value) return false;
  const std::optional<double> len = first_party_mcp::style_len(*value);
  if (!len) return false;
  const auto f = static_cast<float>(*len);
  if (f == field.value) return false;
  field = f;
  return true;
}

// The mapping in its order; answers whether any field changed.
bool apply_styles(const Json& styles, BoardItem& item) {
  bool changed = false;
  changed |= apply_length(styles, "left", item.x);
  changed |= apply_length(styles, "top", item.y);
  changed |= apply_length(styles, "width", item.w);
  changed |= apply_length(styles, "height", item.h);
  if (const Json* value = member(styles, "zIndex")) {
    if (const auto z = z_index(*value); z && *z != item.z) {
      item.z = *z;
      changed = true;
    }
  }
  // A backgroundColor that is present decides, whatever its value.
  const Json* color = member(styles, "backgroundColor");
  if (!color) color = member(styles, "background");
  if (color && color->is_string()) {
    const std::string& text = color->get_ref<const std::string&>();
    if (!(item.color && *item.color == text)) {
      item.color = text;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Json h_update_styles(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  auto updates = first_party_mcp::board_style_updates(args);
  if (!updates) throw std::move(updates.error());

  const std::lock_guard lock(board::board_write_lock());
  board::Board board = board::load_board(project_id);
  // The first item with each id; the items neither grow nor move during the call.
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(board.items.size());
  for (std::size_t i = 0; i < board.items.size(); ++i) first.try_emplace(board.items[i].id, i);

  Json missing = Json::array();
  std::uint64_t updated = 0;
  for (const first_party_mcp::StyleUpdate& update : *updates) {
    const auto it = first.find(update.node_id);
    if (it == first.end()) {
      missing.push_back(update.node_id);
      continue;
    }
    if (apply_styles(*update.styles, board.items[it->second])) ++updated;
  }
  if (updated > 0) (void)board::save_board(project_id, board);

  Json out = Json::object();
  out["honored"] = Json::array();
  for (const char* key : kHonored) out["honored"].push_back(key);
  out["missing"] = std::move(missing);
  out["note"] = kUpdateStylesNote;
  out["updated"] = updated;
  return out;
}

void add_style_tool_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_update_styles"] = &internal::entry<&h_update_styles>;
}

}  // namespace zorv::canvas_tools
