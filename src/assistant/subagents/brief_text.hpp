#pragma once

// Text steps around a team's plan and its review: brief comparison, generic-clone removal,
// specialised prompts for agents that only repeat the brief, and the review agent's task text
// and answer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "subagents/run_state.hpp"
#include "subagents/team_records.hpp"

namespace zorv::subagents {

// Replies larger than this are taken as raw text without parsing.
inline constexpr std::size_t kMaxRefineAnswerBytes = std::size_t{10} << 20;

struct ReviewResult {
  std::optional<std::string> summary;
  std::vector<std::pair<std::string, std::string>> fixes;  // (agent id, fix), one per agent
  bool operator==(const ReviewResult&) const = default;
};

// Trimmed, leading "@ZORV" markers removed, white-space runs joined by one space, ASCII lowered.
std::string normalize_brief_text(std::string_view text);
bool prompt_is_brief_clone(std::string_view prompt, std::string_view brief);
std::vector<PlanEntry> collapse_generic_clones(const std::vector<PlanEntry>& entries);
std::vector<PlanEntry> specialize_cloned_prompts(const std::vector<PlanEntry>& entries,
                                                 std::string_view brief);
std::string refine_prompt(std::string_view brief,
                          const std::vector<std::pair<AgentSpec, AgentReport>>& results,
                          std::string_view layout_snapshot);
ReviewResult parse_refine_output(std::string_view answer, const std::vector<AgentSpec>& team);

}  // namespace zorv::subagents
