#pragma once
// zorv::brain_sync operation builders: one BrainOp per local brain change, marked applied here
// first (so that its echo from the server is skipped) and then queued as one "brain_op" upsert
// of the entity's workspace outbox. Sending is best effort: builders never fail and report
// nothing; without a sync configuration, for an unsafe id or an entity of no workspace the
// operation is dropped silently. Also the proof that every clear carries.
//
// Locks: enqueue_op holds state_mutex for the journal and its reconcile only, never across the
// outbox append. Builders must be called with no brain lock held (state_mutex, the entity's feed
// lock, its brain_file_lock): in test builds they throw std::logic_error otherwise.
// Threads: any thread; they block on file access.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain_sync/brain_op.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::brain_graph {
struct BrainEdge;
struct BrainDecision;
}  // namespace zorv::brain_graph

namespace zorv::brain_sync {

// Names the clear proof and its version; the same on the building and the verifying side.
inline constexpr std::string_view kClearProofLabel = "zorv-brain-clear-v1";

// Outbox summaries of the builders.
inline constexpr std::string_view kMemoryAddedSummary = "Brain memory added";
inline constexpr std::string_view kFactUpdatedSummary = "Brain fact updated";
inline constexpr std::string_view kFactPinSummary = "Brain fact pin toggled";
inline constexpr std::string_view kFactDeletedSummary = "Brain fact deleted";
inline constexpr std::string_view kDecisionRecordedSummary = "Brain decision recorded";
inline constexpr std::string_view kEdgeAddedSummary = "Brain edge added";
inline constexpr std::string_view kOutcomeUpdatedSummary = "Brain outcome updated";
inline constexpr std::string_view kDocumentsRemovedSummary = "Brain documents removed";
inline constexpr std::string_view kDocumentIngestedSummary = "Brain document ingested";
inline constexpr std::string_view kClearedSummary = "Brain cleared";

void op_memory_add(std::string_view entity_id, const types::MemoryItem& item);
void op_fact_set(std::string_view entity_id, const types::ProfileFact& fact);
// "fact_pin" when pinned, else "fact_unpin".
void op_fact_pin(std::string_view entity_id, std::string_view key, bool pinned);
void op_fact_delete(std::string_view entity_id, std::string_view key);
void op_decision_add(std::string_view entity_id, const brain_graph::BrainDecision& decision);
void op_edge_add(std::string_view entity_id, const brain_graph::BrainEdge& edge);
// The rows carrying `marker` were replaced by `item`, or removed when there is none.
void op_outcome_flip(std::string_view entity_id, std::string_view marker,
                     const std::optional<types::MemoryItem>& item);
// Nothing for an empty list.
void op_doc_remove(std::string_view entity_id, const std::vector<std::string>& names);
void op_ingest_mark(std::string_view entity_id, std::string_view name, std::uint32_t item_count);
void op_clear(std::string_view entity_id);

// Fills an empty actor with the local actor, journals the applied mark (and a "memory_remove"'s
// tombstone) and reconciles it under state_mutex, then queues the operation with `summary`. A
// failed journal or reconcile is logged and the operation is sent all the same.
void enqueue_op(std::string_view entity_id, BrainOp op, std::string_view summary);

// Lower-case hex SHA-256 of "<label>:<entity>:<op id>:<actor>:<time>", the texts as they are.
// A marker that the clear was built by this code, not an authentication.
std::string clear_confirm_proof(std::string_view op_id, std::string_view entity_id,
                                std::string_view actor, std::string_view at);

}  // namespace zorv::brain_sync
