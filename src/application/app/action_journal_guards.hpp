#pragma once
// The registry transition guards the application installs: the action journal's rule, then the
// turn recovery store's (the first refusal refuses the save).

#include <memory>

#include "registry/neighbours.hpp"

namespace zorv::app {

// validate_action_journal is action_journal::validate_registry_transition, validate_turn_recovery
// is harness_recovery::validate_registry_transition.
std::shared_ptr<registry::TransitionGuards> journal_transition_guards();

}  // namespace zorv::app
