#pragma once
// The board in a web developer's vocabulary, from the items' stored geometry alone: an item as
// one JSX element (class or inline-style form), as a layout rectangle, and the read-only tools
// over them: get_jsx, snapshot_layout (with the items outside the board's limits) and
// get_computed_styles. Nothing is written and no lock is taken; each call resolves the project
// and reads the board afresh. Handlers throw AppError; any thread.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"
#include "types/board_records.hpp"

namespace zorv::canvas_tools {

// The element text of one item: the inline-style form when `format` is exactly "inline", the
// class form for any other text. Text and source go in unescaped.
std::string item_to_jsx(const types::BoardItem& item, std::string_view format);
// {groupId, h, id, kind, status, w, x, y, z}: the floats widened to doubles, null when not finite.
nlohmann::json layout_rect(const types::BoardItem& item);

nlohmann::json h_get_jsx(const nlohmann::json& args);
nlohmann::json h_snapshot_layout(const nlohmann::json& args);
nlohmann::json h_get_computed_styles(const nlohmann::json& args);

void add_board_view_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
