#pragma once
// The fixed tables of model routing (lane models, candidate lists, reason texts) and the
// keyword predicates and hand-overs that the turn consults beside Orchestrator::route_model:
// the batch test for the batch_design tool and the model context given to team tools.
// Constant data and pure functions; thread-safe.

#include <array>
#include <string_view>

#include "orchestrator/tool_target.hpp"

namespace zorv::orchestrator {

inline constexpr std::array<std::string_view, 3> kFastCandidates = {
    "deepseek/deepseek-v4.1-flash", "meta/muse-glimmer-30b", "openai/gpt-5.6-luna"};
inline constexpr std::array<std::string_view, 6> kStrongestCandidates = {
    "deepseek/deepseek-v4.1-flash", "moonshot/kimi-k3",     "qwen/qwen3.8-2.4t-a95b",
    "zhipu/glm-5.3",                "zhipu/glm-5.3-flash", "meta/muse-glimmer-30b"};
inline constexpr std::array<std::string_view, 3> kVisionCandidates = {
    "zhipu/glm-5.3-flash", "qwen/qwen3.8-2.4t-a95b", "deepseek/deepseek-v4.1-flash"};

inline constexpr std::string_view kLastResortModel = "deepseek/deepseek-v4.1-flash";
inline constexpr std::string_view kSummaryModel = "zhipu/glm-5.3-flash";
inline constexpr std::string_view kCompactionMessage = "Summarize the earlier conversation";

inline constexpr std::string_view kReasonUserSelected = "user-selected";
inline constexpr std::string_view kReasonCompile = "compilation: strongest hosted model";
inline constexpr std::string_view kReasonHeavyChat = "in-depth work: strongest hosted expert";
inline constexpr std::string_view kReasonExpand = "expansion: fast hosted model";
inline constexpr std::string_view kReasonQuickChat = "quick answer: using the fast expert";
inline constexpr std::string_view kReasonVision = "image analysis: vision lane";

// True when the text, with ASCII letters lower-cased (nothing else), names a batch:
// "batch", "variations", "alternatives", "multiple designs" or "several designs".
bool batch_requested(std::string_view text);

// Gives every built-in target whose tool (its name after the last "__") is spawn_agents or
// batch_design a copy of `context`; other targets are left as they are.
void inherit_design_model_context(ToolTargets& targets,
                                  const orchestrator::DesignModelContext& context);

}  // namespace zorv::orchestrator
