#pragma once
// update_styles: inline-style objects applied to board items through the board-mapped keys only
// (left, top, width, height, zIndex, backgroundColor or background); every other key is inert.
// The whole read-change-save runs under board::board_write_lock(), taken after the arguments are
// checked and before the board is read, so agent-side writers never meet a stale save; inside it
// save_board opens the account write and takes board::write_lock(). Throws AppError; any thread
// that does not already hold board_write_lock() (it is not re-entrant).

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

nlohmann::json h_update_styles(const nlohmann::json& args);

void add_style_tool_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
