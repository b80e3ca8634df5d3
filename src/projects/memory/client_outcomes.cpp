/*
 * Keeps one process-wide hook behind a mutex and hands out shared_ptr copies, so a caller can go
 * on using the hook it fetched even if another thread replaces it meanwhile.
 */
#include "memory/client_outcomes.hpp"

#include <mutex>
#include <typeinfo>
#include <utility>

namespace zorv::client_outcomes {

namespace {

class StandIn final : public OutcomeHook {
 public:
  void clear_outcome(std::string_view, std::string_view) override {}
  void record_outcome_meta(std::string_view, std::string_view, std::string_view, bool) override {}
};

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

// Callers hold slot_mutex() for as long as they use the returned reference.
std::shared_ptr<OutcomeHook>& slot() {
  static std::shared_ptr<OutcomeHook> s = std::make_shared<StandIn>();
  return s;
}

}  // namespace

std::shared_ptr<OutcomeHook> hook() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

std::shared_ptr<OutcomeHook> install(std::shared_ptr<OutcomeHook> next) {
  std::lock_guard lock(slot_mutex());
  if (!next) next = std::make_shared<StandIn>();
  return std::exchange(slot(), std::move(next));
}

bool installed() {
  const std::shared_ptr<OutcomeHook> used = hook();
  // Compares the dynamic type, not the pointer, because install() with null creates a fresh
  // StandIn.
  return typeid(*used) != typeid(StandIn);
}

}  // namespace zorv::client_outcomes
