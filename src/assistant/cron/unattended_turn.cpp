#include "cron/unattended_turn.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/scheduled_turn.hpp"
#include "agent/self_improve.hpp"
#include "hooks/fire.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "orchestrator/orchestrator.hpp"
#include "store/account_boundary.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::cron {

std::shared_ptr<const orchestrator::Orchestrator> plain_fire_orchestrator() {
  return std::make_shared<const orchestrator::Orchestrator>(std::make_shared<const llm::LlmClient>());
}

std::expected<FireTurn, AppError> run_agent_turn(const orchestrator::Orchestrator& orchestrator,
                                                 const CronJob& job, std::string_view fire_id,
                                                 std::string_view preamble,
                                                 std::shared_ptr<agent::FireOutput> output,
                                                 std::shared_ptr<std::atomic<bool>> stop) {
  const std::uint64_t generation = account_boundary::generation();
  agent::ScheduledTurnRequest request;
  try {
    request.key = llm::active_key();
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  auto settings = workspace::get_settings();
  request.settings = settings ? std::move(*settings) : types::Settings{};
  request.job = agent::FireJob{job.id, job.name, job.humanized, job.prompt, job.scope_id};
  request.fire_id = std::string(fire_id);
  request.preamble = std::string(preamble);
  request.output = std::move(output);
  request.events = std::make_shared<agent::FireEvents>();
  request.stop = std::move(stop);

  // The firings of the turn's end share the turn's key and base payload.
  const auto hook_ctx = agent::scheduled_turn_inputs(request).hook_ctx;
  auto result = agent::run_scheduled_turn(orchestrator, request);
  if (!result) {
    const std::string text = result.error().message();
    // A turn abandoned for an account change was cancelled, not failed: nothing of it reaches
    // the account that came after it.
    const bool account_moved = account_boundary::generation() != generation;
    if (!text.starts_with("stopped by user") && !account_moved) {
      agent::self_improve::record_failure(job.scope_id, text, generation);
      if (hook_ctx) hooks::fire_for(*hook_ctx, hooks::HookEvent::TurnFailed, {{"error", text}});
    }
    return std::unexpected(std::move(result.error()));
  }
  const llm::StreamResult& reply = result->reply;
  const chat::RoutingInfo& routing = result->routing;
  agent::self_improve::record_recovery(job.scope_id, routing.attempts_used, routing.fallbacks_tried,
                                       generation);
  if (hook_ctx)
    hooks::fire_for(*hook_ctx, hooks::HookEvent::TurnCompleted,
                    {{"model", reply.model},
                     {"latency_ms", reply.duration_ms},
                     {"tokens_in", reply.input_tokens},
                     {"tokens_out", reply.output_tokens},
                     {"attempts", routing.attempts_used},
                     {"fallbacks_tried", routing.fallbacks_tried}});
  FireTurn turn{.text = reply.content,
                .model = reply.model.empty() ? std::nullopt : std::optional(reply.model),
                .tool_outcomes = std::nullopt};
  {
    std::lock_guard lock(request.events->mutex);
    turn.tool_outcomes = chat::ToolOutcomeSummary::from_calls(request.events->events);
  }
  return turn;
}

}  // namespace zorv::cron
