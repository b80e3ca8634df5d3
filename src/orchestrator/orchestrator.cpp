/*
 * Constructs the shared state around a language-model client, either one made here or one the
 * caller supplies.
 */
#include "orchestrator/orchestrator.hpp"

#include <utility>

#include "llm/client.hpp"

namespace zorv::orchestrator {

Orchestrator::Orchestrator() : llm_(std::make_shared<const llm::LlmClient>()) {}

Orchestrator::Orchestrator(std::shared_ptr<const llm::LlmClient> client)
    : llm_(std::move(client)) {}

}  // namespace zorv::orchestrator
