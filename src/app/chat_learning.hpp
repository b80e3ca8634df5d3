#pragma once
// The learning task after a chat turn about a client or a talent: it asks a language model for
// the durable knowledge of the exchange (the client or the talent prompt) and adds what comes
// back to that entity's memory feed, under the entity's distillation lock and the turn's
// learning context, then lets the feed consolidate. Every failure ends the task quietly.
//
// Tasks run in one process-wide task set, one thread each, apart from the command that started
// them; nobody waits for a task. shutdown_learning_tasks() sets every running task's stop flag
// (each ends at its next check or within its current wait) and joins them all; nothing is left
// running or detached. Any thread may start a task; a task started after shutdown does not run.

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "memory/learning_context.hpp"

namespace zorv::app {

inline constexpr std::string_view kLearningDistillFeature = "learning_distill";

inline constexpr std::string_view kClientDistillPrompt =
    "Extract durable client preferences from this exchange. Return a JSON array of objects with "
    "{ kind, text, importance }. Only extract facts that would matter for FUTURE creative "
    "direction work. Importance: 0.0-1.0 (1.0 = brand-defining rule, 0.5 = preference, 0.3 = "
    "minor note). Skip one-offs. If nothing durable, return [].\n\nKinds (use one of these "
    "whenever it fits; if none does, coin a short lower_snake_case kind of your own rather than "
    "forcing a bad fit): identity, lighting, palette, camera, direction, finish, composition, "
    "material, brand_note, do, dont, tone, audience\n\nIf the user corrects who they are / their "
    "background / current work / recent projects / biographical details, emit one identity item "
    "with the corrected full picture.\n\nExample: "
    "[{\"kind\":\"lighting\",\"text\":\"soft top-front key, 3200-3600K, no harsh shadows\","
    "\"importance\":0.8},{\"kind\":\"dont\",\"text\":\"never use wide-angle distortion on faces\","
    "\"importance\":0.9}]";
static_assert(kClientDistillPrompt.size() == 931);

inline constexpr std::string_view kTalentDistillPrompt =
    "Extract durable knowledge about this talent (a model / creator / performer) from this "
    "exchange. Return a JSON array of objects with { kind, text, importance }. Only extract facts "
    "that would matter for FUTURE shoots and creative work with this person. Importance: 0.0-1.0 "
    "(1.0 = hard rule or booking-critical fact, 0.5 = preference, 0.3 = minor note). Skip "
    "one-offs. If nothing durable, return [].\n\nKinds (use one of these whenever it fits; if "
    "none does, coin a short lower_snake_case kind of your own rather than forcing a bad fit): "
    "identity, logistics, hair, makeup, grooming, wardrobe, styling, posing, expression, "
    "strengths, weaknesses, client_fit, preference, avoid, measurements, notes\n\nIf the user "
    "corrects who they are / their background / current work / recent projects / biographical "
    "details, emit one identity item with the corrected full picture.\n\nExample: "
    "[{\"kind\":\"posing\",\"text\":\"strongest in three-quarter profile; loses energy in "
    "straight-on symmetrical setups\",\"importance\":0.7},{\"kind\":\"avoid\",\"text\":\"will "
    "not shoot fur or exotic leather\",\"importance\":0.95}]";
static_assert(kTalentDistillPrompt.size() == 1077);

// "User: {user}\n\nAssistant: {assistant}".
std::string learning_exchange_text(std::string_view user_message, std::string_view assistant_reply);
// "Exchange to analyze:\n\n{exchange}\n\nReturn the JSON array."
std::string learning_message_text(std::string_view exchange);

// What a task is given; all copied when it starts.
struct LearningTaskInputs {
  std::string provider_key;
  std::string entity_id;
  std::string project_id;  // the context id of a project chat, else ""
  std::string user_message;
  std::string assistant_reply;
  bool talent = false;
  memory::LearningContext context;
};

// The task's steps on the calling thread (blocking): the error that ended it, or success.
// spawn_learning_task drops the result.
[[nodiscard]] std::expected<void, AppError> run_learning_task(const LearningTaskInputs& inputs);

// Starts the task in the process-wide task set and returns at once.
void spawn_learning_task(LearningTaskInputs inputs);

// Stops and joins every running task; tasks started later do not run. Never from a task.
void shutdown_learning_tasks();

// Test support: waits until every started task has ended; opens the set again after a shutdown.
void wait_learning_tasks_for_testing();
void reopen_learning_tasks_for_testing();

}  // namespace zorv::app
