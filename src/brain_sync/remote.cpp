#include "brain_sync/remote.hpp"

#include <mutex>
#include <optional>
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

bool owned_by(std::string_view entity_id, std::string_view workspace_id) {
  const std::optional<std::string> org = resolve_entity_org(entity_id);
  return org && *org == workspace_id;
}

// The owner check under a lease and the registry ownership lock; the lease's refusal is its
// error.
std::expected<bool, AppError> owner_still(const media_sync::MediaSyncContext& ctx,
                                          std::string_view entity_id) {
  auto lease = ctx.lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const registry::RegistryOwnership held = registry::lock_registry_ownership();
  return owned_by(entity_id, ctx.workspace_id());
}

}  // namespace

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
  if (!owned || !*owned) return owned;
  if (!change.payload) return false;
  auto decoded = json::from_value<BrainOp>(*change.payload);
  if (!decoded) return false;
  const BrainOp& op = *decoded;

  {
    auto lease = ctx->lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    std::lock_guard held(state_mutex());
    auto state = reconcile_pending_state_in(ctx->data_root(), entity_id);
    if (!state) return std::unexpected(std::move(state.error()));
    if (already_applied(*state, op.op_id)) return false;
  }
  if (op.kind == kDocAdd) {
    auto ready = ensure_doc_bytes(*ctx, client, entity_id, op);
    if (!ready || !*ready) return ready;
  }

  // The wait for the learning lock ends with the account: a sign-out or switch meanwhile must
  // not apply another account's operation.
  const std::shared_ptr<memory::DistillLock> learning = memory::distill_lock(entity_id);
  auto holder = ctx->await_phase<memory::DistillHolder>(
      [learning](const CancelToken& token) { return learning->acquire_until(token); });
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (!holder->holds()) return std::unexpected(media_sync::MediaSyncContext::stale());

  bool applied = false;
  // The item the after-apply step folded in: none when it brought none, or one removed here
  // (an outcome flip may change the feed all the same, and that item must not be re-embedded).
  std::optional<types::MemoryItem> folded;
  {
    auto lease = ctx->lease();
    if (!lease) return std::unexpected(std::move(lease.error()));
    const registry::RegistryOwnership held = registry::lock_registry_ownership();
    if (!owned_by(entity_id, workspace_id)) return false;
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
  if (applied && folded) spawn_reembed(entity_id, *folded, ctx->generation());
  return applied;
}

}  // namespace zorv::brain_sync
