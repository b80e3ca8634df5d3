#pragma once
// zorv::subagents team records: the plain values a design session's steps hand to each other
// (plan entries, agent specs, the session's outcome and evidence), their JSON forms, and the one
// rule by which every design-session text is cut. No state, nothing fails; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "subagents/geometry.hpp"

namespace zorv::subagents {

// A session has at most this many agents.
inline constexpr std::size_t kMaxSessionAgents = 64;

// One entry of a plan before it becomes an agent.
struct PlanEntry {
  std::string name;               // at most 40 characters, never empty
  std::string role;               // trimmed, lower-cased; "design" when the planner gave none
  std::string prompt;             // trimmed, never empty
  std::optional<Region> region;   // absent when the planner gave none or an invalid one
  bool operator==(const PlanEntry&) const = default;
};

// One planned sub-agent of a session, in team order.
struct AgentSpec {
  std::string id;     // "agent-{position}", 1-based
  std::string name;
  std::string role;   // a page name: explore, board, looks, shotlist, assets, planner, brain
  std::string color;  // agent_color(position)
  std::string prompt;
  std::optional<Region> region;
  bool operator==(const AgentSpec&) const = default;
};

// What a session added, counted per surface (after minus before, never below 0).
struct SessionEvidence {
  std::uint64_t board_items = 0;
  std::uint64_t mood_board_tiles = 0;
  std::uint64_t shots = 0;
  std::uint64_t looks = 0;
  std::uint64_t planner_posts = 0;
  std::uint64_t assets = 0;
  bool operator==(const SessionEvidence&) const = default;
};

struct SessionOutcome {
  std::string status;  // "done", "failed" or "cancelled"
  std::string summary;
  SessionEvidence evidence;
  bool operator==(const SessionOutcome&) const = default;
};

// The colour of the agent at a 1-based team position; the four colours repeat.
std::string_view agent_color(std::size_t position);
// "agent-{position}".
std::string agent_id(std::size_t position);

// The text unchanged when it has at most `limit` characters, else its first `limit` characters
// and "…".
std::string summarize_text(std::string_view text, std::size_t limit);

// {"color","id","name","role"}; never the prompt or the region.
nlohmann::json agent_json(const AgentSpec& agent);
// The six counts under their camelCase keys (sorted, as every object of a session event).
nlohmann::json evidence_json(const SessionEvidence& evidence);

}  // namespace zorv::subagents
