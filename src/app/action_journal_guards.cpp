/*
 * Joins two transition checks behind one guards interface: the journal's check is a direct call,
 * and the turn recovery check is forwarded to the object given at construction.
 */
#include "app/action_journal_guards.hpp"

#include <utility>

#include "actions/action_journal.hpp"

namespace zorv::app {

namespace {

class JournalGuards final : public registry::TransitionGuards {
 public:
  explicit JournalGuards(std::shared_ptr<registry::TransitionGuards> turn_recovery)
      : turn_recovery_(std::move(turn_recovery)) {}

  void validate_action_journal(const types::Registry& current,
                               const types::Registry& next) override {
    // Nothing is returned, so a refusal can reach the caller only as an exception.
    actions::action_journal::validate_registry_transition(current, next);
  }
  void validate_turn_recovery(const types::Registry& current,
                              const types::Registry& next) override {
    turn_recovery_->validate_turn_recovery(current, next);
  }

 private:
  // Must not be null, since it is dereferenced untested; its own validate_action_journal is not
  // used here.
  std::shared_ptr<registry::TransitionGuards> turn_recovery_;
};

}  // namespace

std::shared_ptr<registry::TransitionGuards> journal_transition_guards(
    std::shared_ptr<registry::TransitionGuards> turn_recovery) {
  return std::make_shared<JournalGuards>(std::move(turn_recovery));
}

}  // namespace zorv::app
