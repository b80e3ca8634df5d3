#include "sync/services.hpp"

#include <memory>

#include "sync/field_stamps.hpp"

namespace zorv::sync {

namespace {

// The stamp lock is field_stamps' own, and a replay finishes its journal.
class FieldStampJournals final : public registry::StampJournals {
 public:
  std::unique_lock<std::mutex> lock_store() override {
    return std::unique_lock(field_stamps::store_mutex());
  }
  void recover_registry_commit_unlocked() override {
    field_stamps::recover_registry_commit_unlocked();
  }
};

}  // namespace

registry::Neighbours registry_services() {
  static const std::shared_ptr<FieldStampJournals> stamps = std::make_shared<FieldStampJournals>();
  registry::Neighbours n;
  n.stamps = stamps;
  return n;
}

}  // namespace zorv::sync
