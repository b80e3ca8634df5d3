#pragma once
// Whether a pulled change would overwrite local work the server has not received yet
// (has_pending_change_at: queued or being sent in the outbox, journalled as a registry delete,
// held as a write-ahead intent), whether it is only the server's copy of this installation's
// own push (ReplayOrigin::already_local), and both questions for one pulled project document
// (check_document_replay).
//
// Everything here only reads. Failures are AppError, thrown: the outbox line's Json error,
// Config "Invalid pending sync workspace" for a line of another workspace, a journal's read or
// validation error, an intent query's error, the receipts' errors.
// Threads: the free functions run anywhere. A ReplayOrigin belongs to one pull page; its
// members may be called from any thread (they share one internal lock).

#include <cstdint>
#include <memory>
#include <string_view>

#include "sync/outbox.hpp"
#include "sync/receipts.hpp"
#include "sync/wire.hpp"

namespace zorv::sync {

// One scan of every source, in the order outbox files (under fsutil::jsonl_mutation_lock),
// delete journals, registry intents, then the intents of the entity's own store. With
// `project_wide` the id is a project's, and any queued change with that id, a queued planned
// post naming the project, its planner intents and its three document intents count too.
bool has_pending_change_at(const PendingPaths& paths, std::string_view workspace_id,
                           std::string_view entity_type, std::string_view entity_id,
                           bool project_wide);

// The replay context of one pull page: the receipts scope and the floor at or below which
// receipts are no evidence (a replay bootstrap's, else 0), except for a shared explore
// collection: the vault never loses its own one with the rows, so its receipts always count.
//
// It keeps what it read between questions: the outbox as an index (rebuilt when the
// local-mutation revision moved or an outbox file's size, times or inode changed) and the
// scope's receipts (reloaded when sync_receipts::receipts_revision() moved). Its answers are
// those of the plain reads; an outbox that holds a malformed or foreign line fails every
// question with that line's error.
class ReplayOrigin {
 public:
  ReplayOrigin(sync_receipts::Scope scope, std::int64_t ignore_receipts_through);
  ~ReplayOrigin();
  ReplayOrigin(ReplayOrigin&&) noexcept;
  ReplayOrigin& operator=(ReplayOrigin&&) noexcept;

  const sync_receipts::Scope& scope() const { return scope_; }
  std::int64_t ignore_receipts_through() const { return floor_; }

  // True when the receipts show the change as this installation's own (its sequence was
  // acknowledged above the floor; a registry upsert goes on to the latest check), or the latest
  // own change of the entity is at or after it (for a registry type only when either is a
  // delete).
  bool already_local(std::string_view workspace_id, const RemoteChange& change) const;

  // has_pending_change_at with the outbox read through the origin's index.
  bool has_pending_change_at(const PendingPaths& paths, std::string_view workspace_id,
                             std::string_view entity_type, std::string_view entity_id,
                             bool project_wide) const;

 private:
  struct Cache;
  sync_receipts::Scope scope_;
  std::int64_t floor_ = 0;
  std::unique_ptr<Cache> cache_;
};

// For a pulled board, comments or shot-list change, asked under the document's write lock:
// Config "Sync replay is waiting for pending local document edits" when a change of the
// document is pending, Config "Sync acknowledgment changed during replay; retrying" when the
// change became already local (an acknowledgement landed since the caller's skip test).
void check_document_replay(const ReplayOrigin& origin, std::string_view workspace_id,
                           const RemoteChange& change);

}  // namespace zorv::sync
