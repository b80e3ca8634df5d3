#pragma once
// zorv::first_party_mcp style updates: the reader of an update_styles call's arguments (one
// (node id, styles) pair per node id of each update) and the length reader of one style value.
// The canvas handler and the sub-agents' write geometry read styles through these, so a call is
// placed where it will land. Pure; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::first_party_mcp {

inline constexpr std::string_view kStyleUpdatesRefusal =
    "Each style update requires non-empty nodeIds and a styles object. Nothing was changed.";

struct StyleUpdate {
  std::string node_id;
  const nlohmann::json* styles = nullptr;  // the update's "styles" object, inside the arguments
};

// "updates" must be a non-empty array; each element needs an object "styles" and its node ids in
// a non-empty array "nodeIds" (only when that key is absent, in "nodeId"), each a string that
// is not blank. One pair per
// node id, in order; any other shape refuses the whole call (400, kStyleUpdatesRefusal). The
// pairs point into `args`, which must outlive them.
[[nodiscard]] std::expected<std::vector<StyleUpdate>, AppError> board_style_updates(
    const nlohmann::json& args);

// A number as it is; a string trimmed, every trailing "px" stripped, trimmed again and read as a
// decimal number. Anything else gives nothing, and so do values that are not finite as a board
// coordinate (32-bit float): "1e999", "nan" and "inf" must not reach a rectangle.
std::optional<double> style_len(const nlohmann::json& value);

}  // namespace zorv::first_party_mcp
