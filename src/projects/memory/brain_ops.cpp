#include "memory/brain_ops.hpp"

#include <mutex>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "store/fsutil.hpp"

namespace zorv::memory {

namespace {

// Until the operation log is installed: ids are checked as they would be, nothing is recorded.
class StandInBrainOps final : public BrainOps {
 public:
  void op_memory_add(std::string_view, const types::MemoryItem&) override {}
  std::expected<void, AppError> admit_memory_removals(
      std::string_view entity_id, const std::vector<std::string>& item_ids) override {
    // The entity id is checked before the item ids, and the first id refused ends the call with
    // its error. An empty item list passes when the entity id does.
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
  // Guards the pointer only. Calls on the operations run outside it, which is why an
  // implementation has to handle its own threading.
  std::mutex mu;
  std::shared_ptr<BrainOps> ops = std::make_shared<StandInBrainOps>();
};

// The function-local static is built on the first call, and the language makes that construction
// thread-safe, so no start-up order has to be kept.
Installed& installed() {
  static Installed slot;
  return slot;
}

}  // namespace

std::expected<change_intents::Prepared, AppError> BrainOps::prepare_change(
    std::string_view entity_id, const BrainChange&) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe)
    return std::unexpected(std::move(safe.error()));
  // An empty handle counts as success: publish_change tests it, finds nothing recorded and takes
  // the op_ route instead.
  return change_intents::Prepared{};
}

std::expected<change_intents::Prepared, AppError> BrainOps::prepare_doc_add(
    std::string_view entity_id, std::string_view, std::optional<std::string_view>) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe)
    return std::unexpected(std::move(safe.error()));
  return change_intents::Prepared{};
}

void BrainOps::publish_doc_add(std::string_view entity_id, std::string_view name,
                               std::optional<std::string_view> doc_type,
                               change_intents::Prepared prepared) {
  // The handle already carries the upload, so returning here keeps spawn_doc_add from sending the
  // same document a second time.
  if (prepared) {
    (void)prepared.publish();
    return;
  }
  spawn_doc_add(entity_id, name, doc_type);
}

void BrainOps::publish_change(std::string_view entity_id, const BrainChange& change,
                              change_intents::Prepared prepared) {
  // Either the recorded intent or the op_ call below announces the change, not both. The result of
  // publish is dropped because this function has no way to report it.
  if (prepared) {
    (void)prepared.publish();
    return;
  }
  if (change.kind == "memory_add") {
    // item and items may both be filled: the single item goes first, then the rows in order, one
    // operation each.
    if (change.item) op_memory_add(entity_id, *change.item);
    for (const types::MemoryItem& item : change.items) op_memory_add(entity_id, item);
  } else if (change.kind == "fact_set") {
    if (change.fact) op_fact_set(entity_id, *change.fact);
  } else if (change.kind == "fact_pin" || change.kind == "fact_unpin") {
    // Both kinds share one member; "fact_unpin" fails the comparison and so passes false.
    op_fact_pin(entity_id, change.key, change.kind == "fact_pin");
  } else if (change.kind == "fact_delete") {
    op_fact_delete(entity_id, change.key);
  } else if (change.kind == "outcome_flip") {
    // An absent item is passed on as it is, because it means the row was withdrawn without a
    // successor.
    op_outcome_flip(entity_id, change.key, change.item);
  } else if (change.kind == "doc_remove") {
    op_doc_remove(entity_id, change.names);
  } else if (change.kind == "clear") {
    op_clear(entity_id);
  } else if (change.kind == "edge_add" || change.kind == "decision_add") {
    // With exceptions turned off, malformed JSON comes back as a discarded value rather than a
    // throw, and the change is then dropped without an operation.
    auto record = nlohmann::json::parse(change.record, nullptr, false);
    if (record.is_discarded()) return;
    if (change.kind == "edge_add")
      op_edge_add(entity_id, record);
    else
      op_decision_add(entity_id, record);
  } else if (change.kind == "ingest_mark") {
    // A kind that matches no branch falls out of the chain and does nothing, so a new kind needs
    // its own branch here.
    op_ingest_mark(entity_id, change.key, change.count);
  }
}

void install_brain_ops(std::shared_ptr<BrainOps> ops) {
  Installed& slot = installed();
  // Null is replaced before the slot is written, so brain_ops never hands out an empty pointer and
  // brain_ops_installed can dereference it.
  if (!ops) ops = std::make_shared<StandInBrainOps>();
  std::lock_guard lock(slot.mu);
  slot.ops = std::move(ops);
}

std::shared_ptr<BrainOps> brain_ops() {
  Installed& slot = installed();
  std::lock_guard lock(slot.mu);
  // The copy is made while the lock is held, so a concurrent install cannot change the pointer
  // halfway through.
  return slot.ops;
}

bool brain_ops_installed() {
  const std::shared_ptr<BrainOps> ops = brain_ops();
  return typeid(*ops) != typeid(StandInBrainOps);
}

}  // namespace zorv::memory
