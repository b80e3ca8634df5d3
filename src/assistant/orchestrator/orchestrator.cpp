/*
 * Builds the orchestrator's long-lived parts around one shared language-model client, and lets the
 * model client and the turn tool slot be swapped afterwards.
 */
#include "orchestrator/orchestrator.hpp"

#include <utility>

#include "llm/client.hpp"
#include "orchestrator/model_client.hpp"
#include "orchestrator/turn.hpp"

namespace zorv::orchestrator {

Orchestrator::Orchestrator() : Orchestrator(std::make_shared<const llm::LlmClient>()) {}

// Wraps llm_, not the parameter, which is already moved from; llm_ is declared first and so
// initialised first.
Orchestrator::Orchestrator(std::shared_ptr<const llm::LlmClient> client)
    : llm_(std::move(client)),
      model_client_(llm_model_client(llm_)),
      turn_tool_slot_(default_turn_tool_slot()) {}

void Orchestrator::set_model_client(std::shared_ptr<const ModelClient> client) {
  // Leaves llm_ as it was: plan and fetch_pricing keep using the construction client.
  model_client_ = std::move(client);
}

void Orchestrator::set_turn_tool_slot(std::shared_ptr<const TurnToolSlot> slot) {
  turn_tool_slot_ = std::move(slot);
}

}  // namespace zorv::orchestrator
