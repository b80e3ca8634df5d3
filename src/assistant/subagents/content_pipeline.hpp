#pragma once
// zorv::subagents content pipeline: the small decisions and texts that shape a design team's
// content work (whether a request may start a session, the order of the team's stages, the
// skeleton wave and the review agent, per-role round caps, each worker's content task), the
// counts of a project's surfaces that verification compares, and the client and talent brain
// block added to every worker's system prompt.
//
// The decisions and texts are pure. surface_counts and project_brain_context read the project's
// stores and never fail: an unreadable source counts 0 or leaves its block out. Both run on any
// thread but the event loop (the brain block's retrieval blocks); they take no lock of their own.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "subagents/run_computations.hpp"
#include "subagents/team_records.hpp"

namespace zorv::subagents {

inline constexpr std::string_view kNoDesignChange =
    "This request does not ask for a design change. Use chat for searches and explanations.";

// Config kNoDesignChange when the brief's page scope lets no page be changed.
[[nodiscard]] std::expected<void, AppError> require_design_change(std::string_view brief);

// The team in stages: explore agents, then board agents ("board", "design", "layout"), then the
// rest, each in team order; empty stages are left out.
std::vector<std::vector<AgentSpec>> content_pipeline(const std::vector<AgentSpec>& team);
// False only for a team of exactly one explore and one board agent (by pipeline_role).
bool needs_skeleton_wave(const std::vector<AgentSpec>& team);
// True when two agents share a role (by pipeline_role).
bool needs_review_agent(const std::vector<AgentSpec>& team);
// Tool rounds of the content wave for a role: looks 8, explore and shotlist 30, any other 40.
std::uint8_t content_round_cap(std::string_view role);

// The content wave's task text of one worker. `board_items` is the worker's board snapshot
// (worker_board_snapshot); the brief is cut to 800 characters.
std::string content_task(const AgentSpec& agent, const std::vector<std::string>& claimed_ids,
                         bool had_skeleton, std::string_view user_brief,
                         std::string_view board_items);

// The project's surfaces now; each count that cannot be read is 0.
SurfaceCounts surface_counts(std::string_view project_id);

// The client's brain block and those of the project's first five talent ids, joined by a blank
// line; the registry is read once. Empty when nothing is found or every block fails.
std::string project_brain_context(std::string_view project_id, std::string_view query);
// Appends the trimmed context under its data-only heading; a blank context changes nothing.
void push_brain_digest(std::string& prompt, std::string_view context);

}  // namespace zorv::subagents
