#pragma once
// zorv::subagents run computations: the small steps a design session takes on its agents' run
// states: the states it starts with, its tool set narrowed to the request's page scope, the
// texts and pairs built from the agents that reported, the two counts that verification sets
// against the project's surfaces, and the clean-up of a planned agent's name. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "subagents/run_state.hpp"
#include "subagents/team_records.hpp"
#include "subagents/tool_set.hpp"

namespace zorv::agent {
struct PageScope;
}

namespace zorv::subagents {

// Counts of one project's surfaces at one moment.
struct SurfaceCounts {
  std::uint64_t board = 0;  // board items that show content
  std::uint64_t shots = 0;
  std::uint64_t looks = 0;
  std::uint64_t posts = 0;  // planned posts
  std::uint64_t assets = 0;

  // The count a role's work grows: the board's for a board-claiming role; for "looks",
  // "assets", "planner" and "shotlist" (trimmed, ASCII lower-cased) that surface's; none for
  // any other role.
  std::optional<std::uint64_t> for_role(std::string_view role) const;
  bool operator==(const SurfaceCounts&) const = default;
};

// One state per planned agent, in plan order; none has reported.
std::vector<AgentRunState> initial_run_states(std::span<const AgentSpec> agents);

// Drops every route the scope does not permit, and the definitions whose names lose their
// route; everything else stays as it was.
void narrow_to_page_scope(SharedTools& tools, const agent::PageScope& scope);

// "{name}: {summary}" per reported agent, joined with line feeds.
std::string summary_lines(std::span<const AgentRunState> states);
// "{name} ({role}): {summary}" per reported agent, joined with line feeds, then
// "\n\nReview: {review}" when there is a review text.
std::string learning_lines(std::span<const AgentRunState> states,
                           const std::optional<std::string>& review);
// (planned agent, its report with the summary trimmed) per reported agent.
std::vector<std::pair<AgentSpec, AgentReport>> review_pairs(std::span<const AgentRunState> states);

// Ids, in session order, of the agents that reported "done" without a write, without a created
// item and without their role's surface growing between `before` and `after`.
std::vector<std::string> agents_without_artifacts(std::span<const AgentRunState> states,
                                                  const SurfaceCounts& before,
                                                  const SurfaceCounts& after);
// Distinct touched ids over every state, reported or not.
std::size_t distinct_touched_items(std::span<const AgentRunState> states);

// A plan entry's name without control characters, cut to 40 characters and trimmed; "Agent {n}"
// for a name that is left empty or is no string. `position` is the entry's 1-based place in the
// plan's array.
std::string sanitize_agent_name(const nlohmann::json& value, std::size_t position);

}  // namespace zorv::subagents
