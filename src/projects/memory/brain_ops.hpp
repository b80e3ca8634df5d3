#pragma once
// zorv::memory brain operations: the seam through which the brain's writers hand their changes
// to the brain operation log that carries them to the other devices of the organisation. The
// operation log installs its own BrainOps at start-up; until then a stand-in checks ids and
// does nothing else.
//
// Threads: install_brain_ops and brain_ops may run on any thread; an installed BrainOps must be
// thread-safe. Locks: no member is called while the caller holds the entity's disk barrier or
// brain_file_lock (distill_lock.hpp): the operation log takes its own state lock before the feed
// lock. The distillation lock may be held.
// Failure: the op_ and spawn_ members report nothing back (the log logs its own failures);
// admit_memory_removals, finish_memory_removals and withdraw_memory_removals answer AppError.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "store/change_intents.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::memory {

// One brain change, described before it is written (prepare_change).
struct BrainChange {
  std::string kind;                        // "memory_add", "fact_set", "fact_pin", "fact_unpin",
                                           // "fact_delete", "outcome_flip", "doc_remove", "clear",
                                           // "edge_add", "decision_add", "ingest_mark"
  std::optional<types::MemoryItem> item;   // memory_add; the new row of an outcome_flip
  std::optional<types::ProfileFact> fact;  // fact_set: the fact as it will be stored
  std::string key;                         // a fact's key; an outcome_flip's source key; the
                                           // document of an ingest_mark
  std::vector<std::string> names;          // doc_remove
  std::vector<types::MemoryItem> items;    // memory_add of several rows: one operation each
  std::string record;                      // edge_add, decision_add: the graph record's JSON
  std::uint64_t count = 0;                 // ingest_mark: the items the document gave
};

class BrainOps {
 public:
  virtual ~BrainOps() = default;

  // Before the change is written: while signed in, for an entity of a workspace, the operation
  // that carries it is recorded durably (empty otherwise; the stand-in only checks the id). The
  // caller writes, then hands the handle to publish_change (or withdraws it when its write
  // failed); a crash in between is settled by the next sync pass, which queues the operation
  // when the change is on disk. An error is the caller's: it writes nothing. May be called
  // under brain_file_lock (it takes no brain lock).
  [[nodiscard]] virtual std::expected<change_intents::Prepared, AppError> prepare_change(
      std::string_view entity_id, const BrainChange& change);
  // After the write: a recorded intent is published; without one the change goes to its op_
  // member below, as a change announced after its write does. Called with no brain lock held.
  virtual void publish_change(std::string_view entity_id, const BrainChange& change,
                              change_intents::Prepared prepared);

  // "memory_add" with a copy of the item.
  virtual void op_memory_add(std::string_view entity_id, const types::MemoryItem& item) = 0;
  // Before the items leave the feed: one durable pending removal per distinct id, so that the
  // removals are published even after a crash. Errors end the removal before anything changes.
  [[nodiscard]] virtual std::expected<void, AppError> admit_memory_removals(
      std::string_view entity_id, const std::vector<std::string>& item_ids) = 0;
  // After the feed was rewritten: the admitted removals reach the outbox.
  [[nodiscard]] virtual std::expected<void, AppError> finish_memory_removals(
      std::string_view entity_id) = 0;
  // After a failed rewrite: the admitted removals of these ids are dropped unpublished, so that
  // other devices keep the items this one kept.
  [[nodiscard]] virtual std::expected<void, AppError> withdraw_memory_removals(
      std::string_view entity_id, const std::vector<std::string>& item_ids) = 0;
  virtual void op_fact_set(std::string_view entity_id, const types::ProfileFact& fact) = 0;
  virtual void op_fact_pin(std::string_view entity_id, std::string_view key, bool pinned) = 0;
  virtual void op_fact_delete(std::string_view entity_id, std::string_view key) = 0;
  // The new row of a source key, or none when the row was only withdrawn.
  virtual void op_outcome_flip(std::string_view entity_id, std::string_view source_key,
                               const std::optional<types::MemoryItem>& row) = 0;
  virtual void op_clear(std::string_view entity_id) = 0;
  // Nothing for an empty list.
  virtual void op_doc_remove(std::string_view entity_id, const std::vector<std::string>& names) = 0;
  virtual void op_ingest_mark(std::string_view entity_id, std::string_view name,
                              std::uint64_t item_count) = 0;
  // Before a document is written into the entity's documents: its upload recorded durably while
  // signed in (empty otherwise, and in this default). After the write, publish_doc_add queues a
  // recorded upload, or without one calls spawn_doc_add.
  [[nodiscard]] virtual std::expected<change_intents::Prepared, AppError> prepare_doc_add(
      std::string_view entity_id, std::string_view name, std::optional<std::string_view> doc_type);
  virtual void publish_doc_add(std::string_view entity_id, std::string_view name,
                               std::optional<std::string_view> doc_type,
                               change_intents::Prepared prepared);
  // Background work: nothing is reported to the caller.
  virtual void spawn_doc_add(std::string_view entity_id, std::string_view name,
                             std::optional<std::string_view> doc_type) = 0;
  virtual void spawn_reembed(std::string_view entity_id, const types::MemoryItem& item,
                             std::uint64_t account_generation) = 0;
  // The graph's records as their JSON objects (the graph module sits beside this one).
  virtual void op_edge_add(std::string_view entity_id, const nlohmann::json& edge) = 0;
  virtual void op_decision_add(std::string_view entity_id, const nlohmann::json& decision) = 0;
};

// Replaces the installed operations; nullptr puts the stand-in back.
void install_brain_ops(std::shared_ptr<BrainOps> ops);
// The installed operations (the stand-in when none is installed). The pointer keeps them alive
// while a caller uses them after another install.
std::shared_ptr<BrainOps> brain_ops();
// True when operations other than the stand-in are installed.
bool brain_ops_installed();

}  // namespace zorv::memory
