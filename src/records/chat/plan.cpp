/*
 * Turns a planner's free text into plan steps and replaces an unusable answer with a one-step
 * plan. plan_from_answer cuts out the JSON object, parses it and builds a step from each object in
 * its array, with helpers that fill in missing or mistyped members. Each early exit goes to
 * fallback_plan, so callers get at least one step.
 */
#include "chat/plan.hpp"

#include <nlohmann/json.hpp>

namespace zorv::chat {

std::vector<PlanStep> fallback_plan() {
  return {PlanStep{1, std::string(kPlanFallbackAction), std::string(kModelHintAuto),
                   std::string(kStepPending)}};
}

namespace {

std::uint32_t step_number(const nlohmann::json& element, std::size_t position) {
  auto it = element.find("step");
  if (it != element.end()) {
    // The cast wraps: 4294967297 becomes 1.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
  }
  return static_cast<std::uint32_t>(position);
}

std::string string_member(const nlohmann::json& element, const char* key, std::string_view other) {
  auto it = element.find(key);
  if (it != element.end() && it->is_string()) return it->get<std::string>();
  return std::string(other);
}

}  // namespace

std::vector<PlanStep> plan_from_answer(std::string_view answer) {
  // Prose or code fences around the object are cut away; in "} {" the last closing brace comes
  // before the first opening one, so it is refused.
  const std::size_t open = answer.find('{');
  const std::size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fallback_plan();
  }
  auto parsed = json::parse_value(answer.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return fallback_plan();
  auto steps = parsed->find("steps");
  if (steps == parsed->end() || !steps->is_array()) return fallback_plan();

  std::vector<PlanStep> plan;
  std::size_t position = 0;
  for (const nlohmann::json& element : *steps) {
    // Counted before any skip, so in [7, {"action": "x"}] the second element gets step 2.
    ++position;
    if (!element.is_object()) continue;  // no action, so it would be dropped anyway
    PlanStep s{step_number(element, position), string_member(element, "action", ""),
               string_member(element, "model_hint", kModelHintAuto), std::string(kStepPending)};
    if (!s.action.empty()) plan.push_back(std::move(s));
  }
  if (plan.empty()) return fallback_plan();
  return plan;
}

}  // namespace zorv::chat
