/*
 * Connects the memory layer's BrainOps interface to the brain_sync functions that do the work.
 * Most methods pass their arguments straight on; a few first adapt them, narrowing an item count
 * or turning a graph record from JSON into its type. The adapter has no fields, so nothing is
 * shared between calls made through it. make_brain_ops sets up the publisher before it hands the
 * adapter out, so code that gets its object there finds the publisher installed.
 */
#include "brain_sync/seam.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brain_sync/docs.hpp"
#include "brain_sync/intents.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/reembed.hpp"
#include "brain_sync/removals.hpp"
#include "brain_sync/state.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "memory/brain_graph.hpp"
#include "memory/brain_ops.hpp"

namespace zorv::brain_sync {

namespace {

// The graph hands its records over as their JSON objects. One that does not read back is sent
// without payload, as an operation whose record could not be written would be.
template <class Record, class Send>
void send_decoded(std::string_view entity_id, const nlohmann::json& value, std::string_view kind,
                  std::string_view summary, Send send) {
  // Reads the JSON as a Record and hands it to send. One of the two paths runs, never both, so a
  // graph change leads to one builder call or one bare operation.
  auto record = json::from_value<Record>(value);
  if (record) {
    send(*record);
    return;
  }
  log::logger(kBrainSyncLogTarget)
      ->warn("brain_sync: {} record for {} does not read: {}", kind, entity_id,
             record.error().message());
  // The operation carries just its kind here; enqueue_op fills in the actor. The summary is the
  // one passed in for this kind, so the outbox entry reads the same although the record is absent.
  enqueue_op(entity_id, BrainOp::make(kind), summary);
}

// Many methods share their name with a free function of the namespace. Their calls need the
// brain_sync:: prefix: without it the name would find the member itself, and the call would
// recurse without end.
class BrainSyncOps final : public memory::BrainOps {
 public:
  std::expected<change_intents::Prepared, AppError> prepare_change(
      std::string_view entity_id, const memory::BrainChange& change) override {
    // Needs no prefix, as no member of this class is called prepare_brain_change.
    return prepare_brain_change(entity_id, change);
  }
  void op_memory_add(std::string_view entity_id, const types::MemoryItem& item) override {
    brain_sync::op_memory_add(entity_id, item);
  }
  std::expected<void, AppError> admit_memory_removals(
      std::string_view entity_id, const std::vector<std::string>& item_ids) override {
    // The first of three calls that belong together: the caller admits, changes the feed, and then
    // finishes or withdraws. An error here has to stop the caller before the feed change, or the
    // removal would have no record.
    return brain_sync::admit_memory_removals(entity_id, item_ids);
  }
  std::expected<void, AppError> finish_memory_removals(std::string_view entity_id) override {
    return brain_sync::finish_memory_removals(entity_id);
  }
  std::expected<void, AppError> withdraw_memory_removals(
      std::string_view entity_id, const std::vector<std::string>& item_ids) override {
    return brain_sync::withdraw_memory_removals(entity_id, item_ids);
  }
  void op_fact_set(std::string_view entity_id, const types::ProfileFact& fact) override {
    brain_sync::op_fact_set(entity_id, fact);
  }
  void op_fact_pin(std::string_view entity_id, std::string_view key, bool pinned) override {
    brain_sync::op_fact_pin(entity_id, key, pinned);
  }
  void op_fact_delete(std::string_view entity_id, std::string_view key) override {
    brain_sync::op_fact_delete(entity_id, key);
  }
  void op_outcome_flip(std::string_view entity_id, std::string_view source_key,
                       const std::optional<types::MemoryItem>& row) override {
    // The interface's source_key is passed as the marker that the replaced rows carry, and row as
    // their replacement; an empty row means that they were removed.
    brain_sync::op_outcome_flip(entity_id, source_key, row);
  }
  void op_clear(std::string_view entity_id) override { brain_sync::op_clear(entity_id); }
  void op_doc_remove(std::string_view entity_id, const std::vector<std::string>& names) override {
    brain_sync::op_doc_remove(entity_id, names);
  }
  void op_ingest_mark(std::string_view entity_id, std::string_view name,
                      std::uint64_t item_count) override {
    // The document books keep 32-bit counts; a larger one is carried as the largest.
    const std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
    // Capped before the cast, which would otherwise wrap: a count of 5,000,000,000 goes out as
    // 4,294,967,295, where the bare cast would give 705,032,704.
    brain_sync::op_ingest_mark(entity_id, name,
                               static_cast<std::uint32_t>(std::min(item_count, cap)));
  }
  std::expected<change_intents::Prepared, AppError> prepare_doc_add(
      std::string_view entity_id, std::string_view file_name,
      std::optional<std::string_view> doc_type) override {
    return brain_sync::prepare_doc_add(entity_id, file_name, doc_type);
  }
  void spawn_doc_add(std::string_view entity_id, std::string_view file_name,
                     std::optional<std::string_view> doc_type) override {
    brain_sync::spawn_doc_add(entity_id, file_name, doc_type);
  }
  void spawn_reembed(std::string_view entity_id, const types::MemoryItem& item,
                     std::uint64_t generation) override {
    // The generation must be the one under which the item was written, not one read at the time of
    // this call: the background job opens its account write with it.
    brain_sync::spawn_reembed(entity_id, item, generation);
  }
  void op_edge_add(std::string_view entity_id, const nlohmann::json& edge) override {
    // Checked before the decoding, so that in test builds a caller holding a brain lock is caught
    // under this method's name, whether or not the record reads back.
    require_no_brain_lock("op_edge_add");
    // The lambda may capture entity_id by reference because send_decoded calls it before returning
    // and does not keep it.
    send_decoded<brain_graph::BrainEdge>(entity_id, edge, kEdgeAdd, kEdgeAddedSummary,
                                         [&](const brain_graph::BrainEdge& e) {
                                           brain_sync::op_edge_add(entity_id, e);
                                         });
  }
  void op_decision_add(std::string_view entity_id, const nlohmann::json& decision) override {
    require_no_brain_lock("op_decision_add");
    // Works as for edges, with the kind and summary of a decision. Both are passed along because
    // the fallback has no typed record from which a builder could work.
    send_decoded<brain_graph::BrainDecision>(entity_id, decision, kDecisionAdd,
                                             kDecisionRecordedSummary,
                                             [&](const brain_graph::BrainDecision& d) {
                                               brain_sync::op_decision_add(entity_id, d);
                                             });
  }
};

}  // namespace

// Returned as the interface type: the class is local to this file, so callers can reach it only
// through memory::BrainOps.
std::shared_ptr<memory::BrainOps> make_brain_ops() {
  install_brain_op_publisher();
  return std::make_shared<BrainSyncOps>();
}

}  // namespace zorv::brain_sync
