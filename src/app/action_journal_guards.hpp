#pragma once
// The registry transition guards the application installs: the action journal's own rule, then
// the turn recovery store's (the first refusal refuses the save). The journal is asked first.

#include <memory>

#include "registry/neighbours.hpp"

namespace zorv::app {

// `turn_recovery` answers validate_turn_recovery; validate_action_journal is the journal's
// action_journal::validate_registry_transition.
std::shared_ptr<registry::TransitionGuards> journal_transition_guards(
    std::shared_ptr<registry::TransitionGuards> turn_recovery);

}  // namespace zorv::app
