#pragma once
// zorv::subagents geometry: the rectangles board items occupy now and the ones a node write
// (move, duplicate, style change) will leave them in, computed from the call's arguments before
// it runs, so a write can be held to its agent's region; the containment test against a region;
// and the positions of touched nodes on an action event. Pure apart from with_node_positions,
// which reads the project's board. Any thread.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "board/board.hpp"
#include "moodboard_templates/region.hpp"

namespace zorv::subagents {

// A board rectangle (top-left corner, size; 32-bit floats), and the region an agent claims.
using Region = moodboard_templates::Bounds;

// Slack on every edge when testing that a rectangle lies inside a region.
inline constexpr float kContainmentTolerance = 0.5F;

using CurrentRects = std::unordered_map<std::string, Region>;
using RectPairs = std::vector<std::pair<std::string, Region>>;

// Item id -> rectangle; of two items with one id the later in board order wins.
CurrentRects current_rects(const board::Board& board);

// The rectangles the named nodes will have after a "move_nodes", "duplicate_nodes" (the source
// id with the copy's rectangle, offsets 24 by default) or "update_styles" call, in argument
// order; ids not on the board are skipped; every other tool gives nothing. The tool name alone
// selects the rule.
RectPairs resulting_rects(const CurrentRects& current, std::string_view tool,
                          const nlohmann::json& args);

// The payload with "nodes" set to the positions of those ids that are on the project's board,
// when there is at least one; else unchanged.
nlohmann::json with_node_positions(nlohmann::json payload, std::string_view project_id,
                                   const std::vector<std::string>& node_ids);

// Inside with kContainmentTolerance on every edge; a value that is not a number is outside.
bool rect_inside(const Region& rect, const Region& region);
// The ids of the pairs whose rectangle is not inside the region, in input order.
std::vector<std::string> rects_outside(const RectPairs& pairs, const Region& region);
// The ids, in input order, that `rects` knows and whose rectangle is not inside the region.
std::vector<std::string> placed_outside_region(const std::vector<std::string>& ids,
                                               const CurrentRects& rects, const Region& region);

}  // namespace zorv::subagents
