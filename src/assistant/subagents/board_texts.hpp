#pragma once
// zorv::subagents board texts: the compact texts of a project's board that a design session's
// prompts carry (the planner's board snapshot, the review agent's layout of the claimed items)
// and the canvas guidelines of the built-in canvas tools. They read the board without a lock
// (board::peek_board) and never fail: a board that cannot be read gives "[]", a failing tool an
// empty list. Any thread but the event loop (the guidelines go through the tool dispatcher).

#include <string>
#include <string_view>
#include <vector>

#include "subagents/claim_registry.hpp"
#include "subagents/team_records.hpp"

namespace zorv::subagents {

inline constexpr std::size_t kBoardSnapshotItems = 80;
inline constexpr std::size_t kBoardSnapshotChars = 3000;
inline constexpr std::size_t kLayoutSnapshotChars = 4000;
inline constexpr std::size_t kLayoutTextChars = 80;

// The first 80 items as a compact JSON array of {"h","kind","w","x","y"}, cut to 3000 characters.
std::string board_snapshot(std::string_view project_id);

// The items that any team member owns, in board order, as a compact JSON array of
// {"h","id","kind","text","w","x","y"} (text cut to 80 characters or null, a number that is not
// finite null), cut to 4000 characters.
std::string claimed_layout_snapshot(std::string_view project_id, const ClaimRegistry& registry,
                                    const std::vector<AgentSpec>& team);

// The string elements of "guidelines" in the structured result of the canvas tools'
// get_guidelines, called for the current account generation; empty on any failure.
std::vector<std::string> board_guidelines();

}  // namespace zorv::subagents
