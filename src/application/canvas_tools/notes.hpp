#pragma once
// add_note: a free-standing note saved on a project's board, at the requested point (moved to a
// nearby free place when it does not fit there) or at a free spot, in front of every item. The
// arguments are checked before the board is read; the board is saved with save_board, so a board
// saved elsewhere in between refuses the call (409) and the note is not kept. No lock of its own.
// Throws AppError; any thread.

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

inline constexpr double kNoteDefaultWidth = 320;
inline constexpr double kNoteDefaultHeight = 148;
inline constexpr float kNotePlacementGap = 24;

nlohmann::json h_add_note(const nlohmann::json& args);

void add_note_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
