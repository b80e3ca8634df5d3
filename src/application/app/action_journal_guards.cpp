/*
 * Connects the registry's transition guard interface to the checks of the action journal and the
 * turn recovery store.
 */
#include "app/action_journal_guards.hpp"

#include "actions/action_journal.hpp"
#include "recovery/turn_lease.hpp"

namespace zorv::app {

namespace {

// Keeps no state; both registries are passed straight through. The overrides return nothing, so a
// refusal can only reach the registry as an exception.
class JournalGuards final : public registry::TransitionGuards {
 public:
  void validate_action_journal(const types::Registry& current,
                               const types::Registry& next) override {
    actions::action_journal::validate_registry_transition(current, next);
  }
  void validate_turn_recovery(const types::Registry& current,
                              const types::Registry& next) override {
    recovery::harness_recovery::validate_registry_transition(current, next);
  }
};

}  // namespace

std::shared_ptr<registry::TransitionGuards> journal_transition_guards() {
  return std::make_shared<JournalGuards>();
}

}  // namespace zorv::app
