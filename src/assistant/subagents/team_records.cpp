/*
 * Derives the small values that describe a team and its results: colour and id from a 1-based
 * position, a shortened text, and the JSON objects for agents and evidence. Each result depends on
 * the arguments alone, so the functions can be called in any order.
 */
#include "subagents/team_records.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::subagents {

namespace {

constexpr std::array<std::string_view, 4> kAgentColors = {"#8B5CF6", "#3B82F6", "#F59E0B",
                                                          "#EC4899"};

}  // namespace

// Position 0 is treated like 1, which keeps the unsigned subtraction from wrapping. Position 4
// takes the last colour, and 5 gives (5 - 1) % 4 = 0, the first again.
std::string_view agent_color(std::size_t position) {
  return kAgentColors[(position == 0 ? 0 : position - 1) % kAgentColors.size()];
}

std::string agent_id(std::size_t position) { return fmt::format("agent-{}", position); }

std::string summarize_text(std::string_view text, std::size_t limit) {
  return text::truncate_chars_with_ellipsis(text, limit);
}

nlohmann::json agent_json(const AgentSpec& agent) {
  // nlohmann::json keeps its keys sorted, which is the order free-form event objects need.
  nlohmann::json out = nlohmann::json::object();
  out["color"] = agent.color;
  out["id"] = agent.id;
  out["name"] = agent.name;
  out["role"] = agent.role;
  return out;
}

nlohmann::json evidence_json(const SessionEvidence& evidence) {
  // Sorted keys, as every object of a session event.
  nlohmann::json out = nlohmann::json::object();
  out["assets"] = evidence.assets;
  out["boardItems"] = evidence.board_items;
  out["looks"] = evidence.looks;
  out["moodBoardTiles"] = evidence.mood_board_tiles;
  out["plannerPosts"] = evidence.planner_posts;
  out["shots"] = evidence.shots;
  return out;
}

}  // namespace zorv::subagents
