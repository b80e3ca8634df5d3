/*
 * Holds the process's current BrainOps in one mutex-guarded slot and hands it out as a shared
 * pointer. Until an implementation is installed, the slot holds one that records nothing and
 * answers the removal calls with id checks alone. Callers get their pointer from brain_ops() and
 * use it outside the mutex, so an operation already running keeps its implementation alive when
 * another is installed.
 */
#include "memory/brain_ops.hpp"

#include <mutex>

#include "store/fsutil.hpp"

namespace zorv::memory {

namespace {

// Until the operation log is installed: ids are checked as they would be, nothing is recorded.
class StandInBrainOps final : public BrainOps {
 public:
  void op_memory_add(std::string_view, const types::MemoryItem&) override {}
  std::expected<void, AppError> admit_memory_removals(
      std::string_view entity_id, const std::vector<std::string>& item_ids) override {
    // The entity id is checked before the item ids, and the first refused id ends the call with
    // its error. An empty list succeeds once the entity id passes.
    if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
    for (const std::string& id : item_ids)
      if (auto safe = fsutil::safe_segment(id); !safe) return safe;
    return {};
  }
  std::expected<void, AppError> finish_memory_removals(std::string_view entity_id) override {
    return fsutil::safe_segment(entity_id);
  }
  std::expected<void, AppError> withdraw_memory_removals(
      std::string_view entity_id, const std::vector<std::string>&) override {
    return fsutil::safe_segment(entity_id);
  }
  void op_fact_set(std::string_view, const types::ProfileFact&) override {}
  void op_fact_pin(std::string_view, std::string_view, bool) override {}
  void op_fact_delete(std::string_view, std::string_view) override {}
  void op_outcome_flip(std::string_view, std::string_view,
                       const std::optional<types::MemoryItem>&) override {}
  void op_clear(std::string_view) override {}
  void op_doc_remove(std::string_view, const std::vector<std::string>&) override {}
  void op_ingest_mark(std::string_view, std::string_view, std::uint64_t) override {}
  void spawn_doc_add(std::string_view, std::string_view, std::optional<std::string_view>) override {}
  void spawn_reembed(std::string_view, const types::MemoryItem&, std::uint64_t) override {}
  void op_edge_add(std::string_view, const nlohmann::json&) override {}
  void op_decision_add(std::string_view, const nlohmann::json&) override {}
};

struct Installed {
  std::mutex mu;
  std::shared_ptr<BrainOps> ops = std::make_shared<StandInBrainOps>();
};

// A function-local static is built on first use, thread-safely, so static initialisers elsewhere
// may call in too.
Installed& installed() {
  static Installed slot;
  return slot;
}

}  // namespace

void install_brain_ops(std::shared_ptr<BrainOps> ops) {
  Installed& slot = installed();
  // Replacing null here keeps the slot non-null, so brain_ops() callers need no null test.
  if (!ops) ops = std::make_shared<StandInBrainOps>();
  std::lock_guard lock(slot.mu);
  // The previous implementation may be destroyed here with the mutex held, so its destructor must
  // not call back into this slot.
  slot.ops = std::move(ops);
}

std::shared_ptr<BrainOps> brain_ops() {
  Installed& slot = installed();
  std::lock_guard lock(slot.mu);
  return slot.ops;
}

}  // namespace zorv::memory
