/*
 * Applies brain operations pulled from a workspace to the local brain of the entity they name. The
 * cheap checks come first, then a document's download, then the wait for the learning lock, and
 * the change itself is made last, under a media lease and the ownership lock. The owner is checked
 * both at the start and again just before the change, because neither of those two is held during
 * the download or the wait. Neighbouring changes of one entity can share a single pass through
 * these steps. Items that were folded in are queued for re-embedding once the lease is released.
 */
#include "brain_sync/remote.hpp"

#include <mutex>
#include <optional>
#include <vector>
#include <utility>

#include "brain_sync/apply.hpp"
#include "brain_sync/docs.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/reembed.hpp"
#include "brain_sync/state.hpp"
#include "json/json.hpp"
#include "media_sync/context.hpp"
#include "memory/distill_lock.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"

namespace zorv::brain_sync {

namespace {

// An entity for which no workspace resolves is owned by none, so the answer is false and its
// operations are passed over.
bool owned_by(std::string_view entity_id, std::string_view workspace_id) {
  const std::optional<std::string> org = resolve_entity_org(entity_id);
  return org && *org == workspace_id;
}

// The owner check under a lease and the registry ownership lock; the lease's refusal is its
// error.
std::expected<bool, AppError> owner_still(const media_sync::MediaSyncContext& ctx,
                                          std::string_view entity_id) {
  // The lease comes before the ownership lock, in the same order as in the apply steps below;
  // taking them the other way round in one place could deadlock.
  auto lease = ctx.lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const registry::RegistryOwnership held = registry::lock_registry_ownership();
  return owned_by(entity_id, ctx.workspace_id());
}

}  // namespace

// An unsafe entity id, a missing payload or one that does not decode answers false, not an error,
// so a malformed change cannot hold up the changes behind it. A refused lease or a failed
// reconcile is an error, because the same change may well succeed on a later pull.
std::expected<bool, AppError> apply_remote_op(const sync::SyncConfig& config,
                                              const http::Client& client,
                                              std::string_view workspace_id,
                                              const sync::RemoteChange& change) {
  const std::string& entity_id = change.entity_id;
  if (!fsutil::safe_segment(entity_id)) return false;
  auto ctx = media_sync::MediaSyncContext::from_config(
      media_sync::SyncConfig{config.base_url, config.token, config.account_generation},
      workspace_id);
  if (!ctx) return std::unexpected(std::move(ctx.error()));

  auto owned = owner_still(*ctx, entity_id);
  // Passes on both outcomes as they are: the lease's error, or false for an entity of another
  // workspace.
  if (!owned || !*owned) return owned;
  if (!change.payload) return false;
  auto decoded = json::from_value<BrainOp>(*change.payload);
  if (!decoded) return false;
  const BrainOp& op = *decoded;

  {
    // This scope ends before the download, so the lease and state_mutex are free while bytes are
    // fetched. The pending journal is reconciled before the look-up, so that marks still waiting
    // there count as applied.
    auto lease = ctx->lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    std::lock_guard held(state_mutex());
    auto state = reconcile_pending_state_in(ctx->data_root(), entity_id);
    if (!state) return std::unexpected(std::move(state.error()));
    if (already_applied(*state, op.op_id)) return false;
  }
  // The bytes are fetched before the learning lock is taken, so that a slow download does not keep
  // learning waiting. An operation already applied has returned above and costs no download.
  if (op.kind == kDocAdd) {
    auto ready = ensure_doc_bytes(*ctx, client, entity_id, op);
    if (!ready || !*ready) return ready;
  }

  // The wait for the learning lock ends with the account: a sign-out or switch meanwhile must
  // not apply another account's operation.
  const std::shared_ptr<memory::DistillLock> learning = memory::distill_lock(entity_id);
  // The lambda holds its own reference to the lock object, which therefore lives as long as the
  // wait needs it.
  auto holder = ctx->await_phase<memory::DistillHolder>(
      [learning](const CancelToken& token) { return learning->acquire_until(token); });
  if (!holder) return std::unexpected(std::move(holder.error()));
  // A wait can return a holder that holds nothing. Going on would change the brain without the
  // learning lock, so this is answered as a stale context.
  if (!holder->holds()) return std::unexpected(media_sync::MediaSyncContext::stale());

  bool applied = false;
  // The item the after-apply step folded in: none when it brought none, or one removed here
  // (an outcome flip may change the feed all the same, and that item must not be re-embedded).
  std::optional<types::MemoryItem> folded;
  {
    auto lease = ctx->lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    const registry::RegistryOwnership held = registry::lock_registry_ownership();
    // The entity may have moved to another workspace during the download or the wait. The
    // ownership lock stays held through the apply below, so this answer still stands when the
    // change is written.
    if (!owned_by(entity_id, workspace_id)) return false;
    // The callback runs within the apply and sets folded only after its fold has succeeded; after
    // a failed fold there is nothing to re-embed.
    auto changed = apply_and_ack_in(
        ctx->data_root(), entity_id, op,
        [&folded](const BrainOp& applied_op, std::string_view entity) {
          auto done = fold_introduced_item(applied_op, entity);
          if (done) folded = introduced_item(applied_op);
          return done;
        });
    if (!changed) return std::unexpected(std::move(changed.error()));
    applied = *changed;
  }
  // Both conditions count: an operation may apply without bringing an item. The context's
  // generation ties the re-embed to the account under which the item was written.
  if (applied && folded) spawn_reembed(entity_id, *folded, ctx->generation());
  return applied;
}


namespace {

// The operation of a change that can join a run of its entity, when it can.
std::optional<BrainOp> run_op(const sync::RemoteChange& change) {
  // Having no value is not an error here: it ends the run, and the change goes through
  // apply_remote_op, which decides between false and an error.
  if (!change.payload || !fsutil::safe_segment(change.entity_id)) return std::nullopt;
  auto decoded = json::from_value<BrainOp>(*change.payload);
  if (!decoded || !applies_in_runs(decoded->kind)) return std::nullopt;
  return std::move(*decoded);
}

// apply_remote_op for each of one entity's operations, with the checks and the learning lock
// taken once.
std::expected<std::vector<bool>, AppError> apply_entity_run(const sync::SyncConfig& config,
                                                            std::string_view workspace_id,
                                                            const std::string& entity_id,
                                                            std::span<const BrainOp> ops) {
  std::vector<bool> out(ops.size(), false);
  auto ctx = media_sync::MediaSyncContext::from_config(
      media_sync::SyncConfig{config.base_url, config.token, config.account_generation},
      workspace_id);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto owned = owner_still(*ctx, entity_id);
  if (!owned) return std::unexpected(std::move(owned.error()));
  // Answers false for each operation of the run, as apply_remote_op would for each of them alone.
  if (!*owned) return out;

  const std::shared_ptr<memory::DistillLock> learning = memory::distill_lock(entity_id);
  auto holder = ctx->await_phase<memory::DistillHolder>(
      [learning](const CancelToken& token) { return learning->acquire_until(token); });
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (!holder->holds()) return std::unexpected(media_sync::MediaSyncContext::stale());

  // Declared outside the scope so that it survives the lease: changed and folded are read by the
  // index of the operation in ops.
  RunOutcome outcome;
  {
    auto lease = ctx->lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    const registry::RegistryOwnership held = registry::lock_registry_ownership();
    if (!owned_by(entity_id, workspace_id)) return out;
    auto applied = apply_and_ack_run_in(ctx->data_root(), entity_id, ops);
    if (!applied) return std::unexpected(std::move(applied.error()));
    outcome = std::move(*applied);
  }
  // Runs after the lease and the ownership lock are released; the learning lock is still held
  // until the return.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    out[i] = outcome.changed[i];
    if (outcome.changed[i] && outcome.folded[i])
      spawn_reembed(entity_id, *outcome.folded[i], ctx->generation());
  }
  return out;
}

}  // namespace

// Only neighbours are joined, so the order of the pull is kept. For changes of entities A, A, A,
// B, A that can all join runs, the first three go as one run, then B and the last A go singly.
std::expected<std::vector<bool>, AppError> apply_remote_ops(
    const sync::SyncConfig& config, const http::Client& client, std::string_view workspace_id,
    std::span<const sync::RemoteChange> changes) {
  std::vector<bool> out(changes.size(), false);
  std::size_t i = 0;
  while (i < changes.size()) {
    std::vector<BrainOp> ops;
    std::size_t end = i;
    while (end < changes.size() && changes[end].entity_id == changes[i].entity_id) {
      std::optional<BrainOp> op = run_op(changes[end]);
      if (!op) break;
      ops.push_back(std::move(*op));
      ++end;
    }
    // ops is empty when the first change cannot join a run, and holds one when its neighbour
    // cannot. Either way only the change at i is handled and the scan starts again behind it.
    if (ops.size() < 2) {
      auto applied = apply_remote_op(config, client, workspace_id, changes[i]);
      if (!applied) return std::unexpected(std::move(applied.error()));
      out[i] = *applied;
      ++i;
      continue;
    }
    auto applied = apply_entity_run(config, workspace_id, changes[i].entity_id, ops);
    if (!applied) return std::unexpected(std::move(applied.error()));
    // Puts the run's answers back at their places in the whole list: a run of two that starts at
    // index 3 fills 3 and 4.
    for (std::size_t k = 0; k < ops.size(); ++k) out[i + k] = (*applied)[k];
    i = end;
  }
  return out;
}

}  // namespace zorv::brain_sync
