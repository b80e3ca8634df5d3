/*
 * Adapts sync's own journals to the interfaces the project store expects. Each override passes
 * straight on to a free function and the adapters hold no state. registry_services() puts one
 * lasting instance of each adapter into a new Neighbours value, so repeated calls hand out the
 * same two objects.
 */
#include "sync/services.hpp"

#include <memory>

#include "sync/field_stamps.hpp"
#include "sync/registry_intent.hpp"

namespace zorv::sync {

namespace {

// The stamp lock is field_stamps' own, and a replay finishes its journal.
class FieldStampJournals final : public registry::StampJournals {
 public:
  std::unique_lock<std::mutex> lock_store() override {
    // The lock leaves by value, so the mutex stays held until the caller releases or destroys it.
    return std::unique_lock(field_stamps::store_mutex());
  }
  void recover_registry_commit_unlocked() override {
    field_stamps::recover_registry_commit_unlocked();
  }
};

// The registry intent journal is sync_registry_intent's own.
class IntentJournal final : public registry::RegistryIntents {
 public:
  bool has_recovery_evidence() override { return sync_registry_intent::has_recovery_evidence(); }
  void prepare(const types::Registry& current, const types::Registry& next) override {
    sync_registry_intent::prepare(current, next);
  }
};

}  // namespace

registry::Neighbours registry_services() {
  static const std::shared_ptr<FieldStampJournals> stamps = std::make_shared<FieldStampJournals>();
  registry::Neighbours n;
  static const std::shared_ptr<IntentJournal> intents = std::make_shared<IntentJournal>();
  n.stamps = stamps;
  n.registry_intents = intents;
  return n;
}

}  // namespace zorv::sync
