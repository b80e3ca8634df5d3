/*
 * Turns a local brain change into a BrainOp and queues it for the workspace the entity belongs to.
 * Each op_ function builds an operation of a fixed kind (op_fact_pin picks one of two), fills the
 * fields it carries and passes it to enqueue_op. There the operation is journalled as applied in
 * the local state, folded into it, and then handed to the sync queue. Callers must hold no brain
 * lock, and they get no result back: failures inside enqueue_op's try block are logged.
 */
#include "brain_sync/ops.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brain_sync/feed_writes.hpp"
#include "brain_sync/state.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "memory/brain_graph.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync/registry_publication.hpp"

namespace zorv::brain_sync {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::logger(kBrainSyncLogTarget); }

}  // namespace

// Queues nothing when there is no sync config, the entity id is not a safe path segment, or the
// entity resolves to no workspace. The lock requirement stands outside the try, so anything it
// throws would reach the caller.
void enqueue_op(std::string_view entity_id, BrainOp op, std::string_view summary) {
  require_no_brain_lock("brain operation enqueue");
  try {
    if (!sync::config()) return;
    if (!fsutil::safe_segment(entity_id)) return;
    const std::optional<std::string> org = resolve_entity_org(entity_id);
    if (!org) return;
    // Fills only a missing or empty actor, so the one op_clear has already put in its proof is
    // kept.
    if (!op.actor || op.actor->empty()) op.actor = memory_audit::local_actor();

    const std::filesystem::path root = fsutil::data_root();
    {
      // This scope ends before sync::enqueue, so the state lock is not held across the queue
      // write.
      std::lock_guard held(state_mutex());
      PendingBrainStateMutation mutation{.applied_op_id = op.op_id};
      // The removed id goes into the same mutation as the applied mark, so both are journalled
      // together.
      if (op.kind == kMemoryRemove) mutation.tombstone = op.item_id;
      // The journal entry comes first, so a failed fold leaves it for a later reconcile. Neither
      // failure stops the enqueue below.
      if (auto journalled = journal_state_mutation_in(root, entity_id, mutation); !journalled) {
        logger()->error("brain_sync: failed to journal local op for {}: {}", entity_id,
                        journalled.error().message());
      } else if (auto folded = reconcile_pending_state_in(root, entity_id); !folded) {
        logger()->warn("brain_sync: retained durable local-op journal for {}: {}", entity_id,
                       folded.error().message());
      }
    }
    // op is not moved from here, so the handler below can still read op.kind.
    sync::enqueue(*org, kBrainOpEntity, entity_id, "upsert", json::to_value(op), summary);
  } catch (const std::exception& e) {
    // The caller's own change stands whatever happens here.
    logger()->error("brain_sync: {} operation for {} not sent: {}", op.kind, entity_id, e.what());
  }
}

void op_memory_add(std::string_view entity_id, const types::MemoryItem& item) {
  require_no_brain_lock("op_memory_add");
  BrainOp op = BrainOp::make(kMemoryAdd);
  op.item = item;
  enqueue_op(entity_id, std::move(op), kMemoryAddedSummary);
}

void op_fact_set(std::string_view entity_id, const types::ProfileFact& fact) {
  require_no_brain_lock("op_fact_set");
  BrainOp op = BrainOp::make(kFactSet);
  op.fact = fact;
  enqueue_op(entity_id, std::move(op), kFactUpdatedSummary);
}

void op_fact_pin(std::string_view entity_id, std::string_view key, bool pinned) {
  require_no_brain_lock("op_fact_pin");
  // The pin state travels as the kind itself: true gives kFactPin, false kFactUnpin, and no
  // separate flag is set.
  BrainOp op = BrainOp::make(pinned ? kFactPin : kFactUnpin);
  op.fact_key = std::string(key);
  enqueue_op(entity_id, std::move(op), kFactPinSummary);
}

void op_fact_delete(std::string_view entity_id, std::string_view key) {
  require_no_brain_lock("op_fact_delete");
  BrainOp op = BrainOp::make(kFactDelete);
  op.fact_key = std::string(key);
  enqueue_op(entity_id, std::move(op), kFactDeletedSummary);
}

void op_decision_add(std::string_view entity_id, const brain_graph::BrainDecision& decision) {
  require_no_brain_lock("op_decision_add");
  BrainOp op = BrainOp::make(kDecisionAdd);
  // A decision travels as JSON in payload, as an edge does, while memory items and facts have
  // typed fields.
  op.payload = json::to_value(decision);
  enqueue_op(entity_id, std::move(op), kDecisionRecordedSummary);
}

void op_edge_add(std::string_view entity_id, const brain_graph::BrainEdge& edge) {
  require_no_brain_lock("op_edge_add");
  BrainOp op = BrainOp::make(kEdgeAdd);
  op.payload = json::to_value(edge);
  enqueue_op(entity_id, std::move(op), kEdgeAddedSummary);
}

// An empty item is copied as it is, so the operation then carries the marker alone.
void op_outcome_flip(std::string_view entity_id, std::string_view marker,
                     const std::optional<types::MemoryItem>& item) {
  require_no_brain_lock("op_outcome_flip");
  BrainOp op = BrainOp::make(kOutcomeFlip);
  op.marker = std::string(marker);
  op.item = item;
  enqueue_op(entity_id, std::move(op), kOutcomeUpdatedSummary);
}

void op_doc_remove(std::string_view entity_id, const std::vector<std::string>& names) {
  require_no_brain_lock("op_doc_remove");
  // An empty list queues nothing; otherwise all names go in one operation.
  if (names.empty()) return;
  BrainOp op = BrainOp::make(kDocRemove);
  op.doc_names = names;
  enqueue_op(entity_id, std::move(op), kDocumentsRemovedSummary);
}

void op_ingest_mark(std::string_view entity_id, std::string_view name, std::uint32_t item_count) {
  require_no_brain_lock("op_ingest_mark");
  BrainOp op = BrainOp::make(kIngestMark);
  op.doc_name = std::string(name);
  op.ingested_items = item_count;
  enqueue_op(entity_id, std::move(op), kDocumentIngestedSummary);
}

void op_clear(std::string_view entity_id) {
  require_no_brain_lock("op_clear");
  BrainOp op = BrainOp::make(kClear);
  std::string actor = memory_audit::local_actor();
  // Read once, because confirm["at"] and the proof must hold the same time.
  const std::string at = timefmt::now_rfc3339();
  nlohmann::json confirm = nlohmann::json::object();
  confirm["at"] = at;
  confirm["by"] = actor;
  confirm["proof"] = clear_confirm_proof(op.op_id, entity_id, actor, at);
  nlohmann::json payload = nlohmann::json::object();
  payload["confirm"] = std::move(confirm);
  // Moved only now, after the confirm block and the proof have used it.
  op.actor = std::move(actor);
  op.payload = std::move(payload);
  enqueue_op(entity_id, std::move(op), kClearedSummary);
}

// Hashes label, entity id, operation id, actor and time, joined by colons; the entity comes before
// the operation, unlike the parameter order. For entity "e1", operation "o1", actor "ann" and time
// "T" the text is the label followed by ":e1:o1:ann:T". Whoever recomputes the proof must join the
// same values in this order.
std::string clear_confirm_proof(std::string_view op_id, std::string_view entity_id,
                                std::string_view actor, std::string_view at) {
  return hash::sha256_hex(fmt::format("{}:{}:{}:{}:{}", kClearProofLabel, entity_id, op_id, actor, at));
}

}  // namespace zorv::brain_sync
