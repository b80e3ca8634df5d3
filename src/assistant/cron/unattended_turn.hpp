#pragma once
// The agent turn of one fire, without a user or a window: the active provider's key, the
// settings (their defaults when they cannot be read), an Orchestrator of the fire's own (a new
// model client, the application's tool side), the turn under the fire limit with its output captured, then the lessons and the
// hooks of its end ("turn.failed" {error}, or "turn.completed" with the model, latency, tokens,
// attempts and fallbacks) and the result with the tool outcomes summarised.
//
// Threads: runs on the calling thread (a fire's task) and blocks until the turn ends.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/tool_outcome.hpp"
#include "core/error.hpp"
#include "cron/cron_store.hpp"
#include "cron/fire_registry.hpp"

namespace zorv::orchestrator {
class Orchestrator;
}

namespace zorv::cron {

// Makes the Orchestrator of one fire: a new model client (connect time-out 20 s) with the tool
// layer and tool slot the application's turns use. Called once per fire, on the fire's task.
using FireOrchestrators = std::function<std::shared_ptr<const orchestrator::Orchestrator>()>;

// A plain Orchestrator around a new model client, without the application's tools.
std::shared_ptr<const orchestrator::Orchestrator> plain_fire_orchestrator();

// The result of a fire's turn that ended with an answer.
struct FireTurn {
  std::string text;  // the final answer as the turn gave it
  std::optional<std::string> model;
  std::optional<chat::ToolOutcomeSummary> tool_outcomes;  // none without calls
};

// No key: the key's error before any model call, with nothing appended and no hook fired. An
// error of the turn (the fire limit's stream error, a stop as "stopped by user ...") comes back
// as it is; all but a stop also leave a lesson for the job's scope and a "turn.failed" firing.
std::expected<FireTurn, AppError> run_agent_turn(const orchestrator::Orchestrator& orchestrator,
                                                 const CronJob& job, std::string_view fire_id,
                                                 std::string_view preamble,
                                                 std::shared_ptr<agent::FireOutput> output,
                                                 std::shared_ptr<std::atomic<bool>> stop);

}  // namespace zorv::cron
