#pragma once
// zorv::subagents team planning: a design brief becomes the session's team of agent specs. One
// planner call asks the model for a JSON plan, the reply is read tolerantly, generic clones are
// collapsed, and the plan is fitted to the pages the brief asks for. A request whose scope is
// simple, a failed call (other than a provider that cannot be used at all) and a reply without a
// usable plan fall back to a deterministic split by requested page.
//
// Threads: plan_agent_specs blocks its calling thread for the planner call (the session's task).
// The stream callback and the planning step share the narration sink under one mutex, and the
// planner's narration events are emitted while it is held. Everything else is pure. Log target
// zorv_lib::subagents.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "llm/provider.hpp"
#include "orchestrator/design_model_context.hpp"
#include "subagents/team_records.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::subagents {

inline constexpr std::string_view kCancelledBeforeAdmission =
    "design session was cancelled before provider admission";
inline constexpr std::string_view kPlannerAgentId = "planner";
inline constexpr std::size_t kPlannerBriefChars = 4000;
inline constexpr float kPlannerTemperature = 0.3F;
// Replies larger than this are never parsed: they hold no plan.
inline constexpr std::size_t kMaxPlanReplyBytes = std::size_t{10} << 20;

// What planning reads of its session.
struct PlanningRequest {
  const shell::AppHandle* app = nullptr;  // narration events; none sends none
  llm::Provider provider = llm::Provider::OpenAI;
  std::string key;
  std::string session_id;
  std::string project_id;
  std::uint64_t generation = 0;
  std::string brief;
  std::optional<std::uint32_t> agent_count;  // as the session request gave it
  orchestrator::DesignModelContext model_context;
  std::shared_ptr<std::atomic<bool>> cancel;  // required
};

// The team for the brief, in team order (empty when the brief authorises no page change).
// Errors: the origin lease's refusal; Config kCancelledBeforeAdmission for a session cancelled
// before the call; a configuration error of the planner call itself.
[[nodiscard]] std::expected<std::vector<AgentSpec>, AppError> plan_agent_specs(
    const PlanningRequest& request);

// The planner's system prompt for at most `cap` agents (without the scope rule text).
std::string planner_system_prompt(std::size_t cap);

// The plan inside a reply: the JSON object from its first "{" to its last "}" with an "agents"
// array, of which the elements with a non-blank prompt survive. None when nothing survives, the
// span is no JSON (too deep included) or the reply is over kMaxPlanReplyBytes.
std::optional<std::vector<PlanEntry>> parse_plan_json(std::string_view reply);

// One entry per requested page (at most `n`, clamped to 1..64), in scope order, without a
// region; empty when the brief authorises no page change.
std::vector<PlanEntry> fallback_split(std::string_view brief, std::size_t n);

// The entries fitted to the brief's page scope: roles outside it dropped, duplicates of a role
// dropped unless a team works on a single page, requested pages that nothing covers added, the
// explore/board hand-off prompts, the agent limit, then ids and colours by position.
std::vector<AgentSpec> scope_plan(std::vector<PlanEntry> entries, std::string_view brief,
                                  std::optional<std::uint32_t> agent_count);

}  // namespace zorv::subagents
