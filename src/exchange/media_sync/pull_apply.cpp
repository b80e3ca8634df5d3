/*
 * Decides whether one pulled change may become a file, then gets the bytes from the cache or the
 * network and hands them to the placing step. Checks on the payload come first and end in false;
 * then the work runs in two locked stretches with the download between them. hold_if_current opens
 * both stretches and tests the scope anew, since what the first one learned may be outdated once
 * its locks are gone. Both routes end in place, which keeps the cache record in step with the
 * cached file.
 */
#include "media_sync/pull_apply.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "media_sync/context.hpp"
#include "media_sync/download.hpp"
#include "media_sync/placement.hpp"
#include "media_sync/queue.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil_upkeep.hpp"
#include "workspace_binding/workspace_binding.hpp"

namespace zorv::media_sync {

namespace {

auto pull_log() { return log::logger("media_sync"); }

// Looks at the entry itself and does not follow it, so a dangling symbolic link counts as present.
// A lookup that ends in an error counts as absent.
bool still_there(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Binds the workspace's media identity from the server when none is recorded yet, so that a
// workspace medium with an incarnation can be checked.
std::expected<void, AppError> refresh_binding(MediaSyncContext& ctx, std::string_view ws) {
  // Copied out of the block so that the lease and the ownership lock are released before the
  // server is asked.
  std::optional<std::string> created;
  {
    auto write = ctx.lease();
    if (!write) return std::unexpected(std::move(write.error()));
    auto owned = registry::lock_registry_ownership();
    // Passing the workspace id as both scope and workspace selects the lookup among the registry's
    // orgs.
    auto found = queued_scope_owner_created_at(ws, ws);
    if (!found) return std::unexpected(std::move(found.error()));
    created = std::move(*found);
  }
  // A workspace the registry does not list is no error here: the scope check under the locks
  // decides later what becomes of the change.
  if (!created) return {};
  const workspace_binding::SyncConfigView view{ctx.config().base_url, ctx.generation()};
  auto identity = workspace_binding::for_owner(view, ws, *created);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity) return {};
  const std::string token = ctx.config().token;
  // Two results are nested: the outer one fails when the awaited phase itself does, the inner one
  // when the refresh does. Both must be checked before the binding counts as made.
  auto r = ctx.await_phase<std::expected<workspace_binding::WorkspaceMediaIdentity, AppError>>(
      [&](const CancelToken& cancel) {
        return workspace_binding::refresh_for_owner(view, token, ws, *created, cancel);
      });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(std::move(r->error()));
  return {};
}

// The lease and the registry ownership lock, in that order, kept only while the asset's scope
// is current (none otherwise).
struct Held {
  // Members are destroyed in reverse order, so the ownership lock is released before the lease.
  // Swapping them would turn that order around.
  account_boundary::AccountWrite write;
  registry::RegistryOwnership owned;
};

std::expected<std::optional<Held>, AppError> hold_if_current(const MediaSyncContext& ctx,
                                                             const MediaAsset& asset,
                                                             std::string_view ws) {
  auto write = ctx.lease();
  if (!write) return std::unexpected(std::move(write.error()));
  // Braced initialisers run left to right, and the lease is already held here, so the ownership
  // lock is taken second. An early return below drops both through held.
  Held held{std::move(*write), registry::lock_registry_ownership()};
  auto current = asset.scope_is_current_locked(ctx, ws);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return std::optional<Held>();
  return std::optional<Held>(std::move(held));
}

// Places the cached medium; clears its record when the placing removed the file.
std::expected<void, AppError> place(std::string_view ws, const fs::path& cached,
                                    std::string_view name, const MediaAsset& asset,
                                    const std::optional<std::string>& owner) {
  // The mirror step may delete the cached file when no project kept a full copy. The record is
  // then cleared, or it would describe a file that is gone; after a failed placing it is left
  // alone.
  auto placed = mirror_into_projects_with_id_already_locked(ws, cached, name, asset.id, owner);
  if (!placed) return placed;
  if (!still_there(cached)) clear_cache_media_id(cached);
  return {};
}

}  // namespace

std::expected<bool, AppError> apply_media_change(const SyncConfig& config,
                                                 const http::Client& client,
                                                 std::string_view workspace_id,
                                                 std::string_view entity_id, std::string_view op,
                                                 const std::optional<nlohmann::json>& payload) {
  auto built = MediaSyncContext::from_config(config, workspace_id);
  if (!built) return std::unexpected(std::move(built.error()));
  MediaSyncContext& ctx = *built;
  // Operations other than "upsert" are passed over without a log line, though a context that
  // cannot be built is reported as an error even for them.
  if (op != "upsert") return false;
  if (!payload) {
    pull_log()->error("skipping malformed media change without a payload");
    return false;
  }
  auto read = MediaAsset::from_json(*payload);
  if (!read) {
    pull_log()->error("skipping malformed media change payload: {}", read.error().message());
    return false;
  }
  const MediaAsset& asset = *read;
  if (asset.id != entity_id) {
    pull_log()->error("skipping media change whose payload id mismatches its entity id");
    return false;
  }
  // An empty status is treated like "complete"; any other value means the change is skipped
  // quietly.
  if (!asset.status.empty() && asset.status != "complete") return false;
  const auto name = peer_filename(asset.filename);
  if (!name) return false;
  // The binding matters just for a medium scoped to the workspace itself that carries an
  // incarnation. It must be refreshed before hold_if_current, because asking the server there
  // would happen under the locks.
  if (asset.scope && *asset.scope == workspace_id && asset.scope_workspace_incarnation) {
    if (auto ok = refresh_binding(ctx, workspace_id); !ok) return std::unexpected(std::move(ok.error()));
  }

  fs::path cached;
  std::optional<std::string> owner;
  {
    // The braces around this stretch end both locks before the download starts.
    auto held = hold_if_current(ctx, asset, workspace_id);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) {
      pull_log()->error("skipping media change whose exact scope incarnation is missing or stale");
      return false;
    }
    const fs::path dir = ctx.media_cache_dir();
    if (auto made = fsutil::create_dir_all(dir); !made) return std::unexpected(std::move(made.error()));
    cached = dir / *name;
    owner = asset.owning_project(workspace_id);
    // A matching media id saves the download, but the medium is still placed, so projects that
    // lack it can receive it.
    if (cache_matches_media_id(cached, asset.id)) {
      if (auto ok = place(workspace_id, cached, *name, asset, owner); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      return true;
    }
  }

  auto scratch = download_media_to_scratch_for_pull(ctx, client, asset.id, ctx.scratch());
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  // An empty result without an error skips the change, and the pull moves on.
  if (!*scratch) return false;
  // A body that is not what its name claims is refused like a malformed medium: logged, the
  // scratch file removed, nothing cached or placed, and the pull goes on.
  if (auto fits = check_download_claim(**scratch, *name); !fits) {
    pull_log()->error("skipping media change {}: {}", asset.id, fits.error().message());
    return false;
  }

  auto held = hold_if_current(ctx, asset, workspace_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) {
    pull_log()->error("discarded media bytes after their exact scope owner changed");
    return false;
  }
  // The owner may have changed while the bytes streamed.
  owner = asset.owning_project(workspace_id);
  // The commit comes before the placing because place reads from the cached path. The locks in
  // held last until the function returns and cover both steps.
  if (auto ok = commit_to_cache((*scratch)->path(), cached, asset.id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = place(workspace_id, cached, *name, asset, owner); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  pull_log()->info("media_sync: downloaded {} \u2192 {}", *name, cached.string());
  return true;
}

}  // namespace zorv::media_sync
