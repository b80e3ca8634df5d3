#pragma once
// The request plan of a chat turn: Orchestrator::plan (declared with the Orchestrator) asks a
// model for a suggested temperature and one to three steps; this module holds its prompt and
// the reading of the model's reply.
// Plain values and pure functions; thread-safe.

#include <optional>
#include <string_view>
#include <vector>

#include "chat/plan.hpp"
#include "orchestrator/orchestrator.hpp"

namespace zorv::orchestrator {

inline constexpr std::string_view kPlanningPurpose = "chat_planning";
inline constexpr float kPlanningTemperature = 0.3F;
inline constexpr float kPlanTemperatureMin = 0.1F;
inline constexpr float kPlanTemperatureMax = 1.0F;

// The planning call's system prompt (572 characters, no final line feed), embedded from
// src/assistant/orchestrator/texts/planning_prompt.txt.
extern const std::string_view kPlanSystemPrompt;

struct RequestPlan {
  std::optional<float> temperature;  // within 0.1 to 1.0
  std::vector<chat::PlanStep> steps;  // at least one
  bool operator==(const RequestPlan&) const = default;
};

// The plan in a planner's reply: the text from its first "{" to its last "}" read as JSON; its
// "temperature" when a JSON number, as a 32-bit float clamped to 0.1 to 1.0; its steps as
// chat::plan_from_answer reads them (never empty).
RequestPlan read_plan_reply(std::string_view reply);

}  // namespace zorv::orchestrator
