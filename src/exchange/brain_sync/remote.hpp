#pragma once
// zorv::brain_sync remote: the pull's step for one pulled "brain_op" change (any op but
// "delete"), installed in the sync engine's brain-operation slot at start-up. It checks the
// entity and its owner, decodes the operation, skips one applied before, brings a document's
// bytes into place, then applies the operation under the entity's learning lock and re-embeds
// the item it introduced (never one removed here: that item stays out of feed, facts and index).
//
// Answer: true when the operation was applied, false when it was not (the cursor moves past it),
// an AppError stops the pull (the cursor stays).
// Locks, in this order: the entity's learning lock (waited for while the account generation
// holds), a media lease (an account write), the registry ownership lock, state_mutex. No lease
// or lock is held during a download. Threads: the pull's; blocks.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sync/config.hpp"
#include "sync/wire.hpp"

namespace zorv::http {
class Client;
}

namespace zorv::brain_sync {

[[nodiscard]] std::expected<bool, AppError> apply_remote_op(const sync::SyncConfig& config,
                                                            const http::Client& client,
                                                            std::string_view workspace_id,
                                                            const sync::RemoteChange& change);

// A run of pulled "brain_op" changes (none a "delete"), in order, with the answers
// apply_remote_op gives each in turn. Consecutive operations of one entity of the kinds
// applies_in_runs go together: one owner check, one wait for the learning lock and
// apply_and_ack_run_in; every other change goes through apply_remote_op. An error stops the run.
[[nodiscard]] std::expected<std::vector<bool>, AppError> apply_remote_ops(
    const sync::SyncConfig& config, const http::Client& client, std::string_view workspace_id,
    std::span<const sync::RemoteChange> changes);

}  // namespace zorv::brain_sync
