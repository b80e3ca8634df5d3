#pragma once
// PlanStep: one step of the short plan a chat turn may make before its tool rounds, with its
// JSON form, and the reading of a planner model's answer into a plan (never empty: an answer
// that yields no step gives the single fall-back step).
// Plain values; all functions are pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zorv::chat {

struct PlanStep {
  std::uint32_t step = 0;
  std::string action;
  std::string model_hint;  // "auto" when the planner suggested none
  std::string status;      // "pending" for every step the back end makes
  bool operator==(const PlanStep&) const = default;
};

inline constexpr std::string_view kPlanFallbackAction = "Respond to the user's request";
inline constexpr std::string_view kModelHintAuto = "auto";
inline constexpr std::string_view kStepPending = "pending";

// The plan of a turn whose planning call failed or gave no usable step: step 1, "Respond to the
// user's request", "auto", "pending".
std::vector<PlanStep> fallback_plan();

// The plan in a planner's answer: the text from its first "{" to its last "}" read as JSON; each
// element of its "steps" array gives a step (number: its non-negative integer "step" cut to 32
// bits, else its position from 1; "action" and "model_hint" when strings, else "" and "auto";
// status "pending"); steps with an empty action are dropped; no step left gives fallback_plan().
std::vector<PlanStep> plan_from_answer(std::string_view answer);

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::PlanStep> {
  using P = zorv::chat::PlanStep;
  static constexpr std::string_view name = "PlanStep";
  static constexpr auto fields =
      ::zorv::json::field_table(field("step", &P::step), field("action", &P::action),
                      field("model_hint", &P::model_hint), field("status", &P::status));
};
