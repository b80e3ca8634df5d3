/*
 * Sends one workspace's queued uploads: the queue file becomes the sending file, and its intents
 * pass in list order through ownership checks, binding, upload, completion and removal of the
 * spooled payload. Progress is written back to the sending file between phases, so a later drain
 * resumes where the last one stopped. A failed intent is either quarantined, and the loop goes on,
 * or handed back to the queue, and the drain ends. The upload serializer is held throughout; the
 * queue mutex, account lease and registry ownership lock are taken in that order for short steps,
 * with none held during the transfer.
 */
#include "media_sync/drain.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "media_sync/queue.hpp"
#include "media_sync/queuing.hpp"
#include "media_sync/retire.hpp"
#include "media_sync/spool.hpp"
#include "media_sync/tus_upload.hpp"
#include "registry/brain_entities.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace_binding/workspace_binding.hpp"

namespace zorv::media_sync {

namespace {

auto drain_log() { return log::logger("media_sync"); }

using Identity = workspace_binding::WorkspaceMediaIdentity;
using Outcome = std::expected<void, AppError>;

// A refusal met while handling an intent ends up in fail(), where is_terminal_upload_error chooses
// between quarantine and requeue.
AppError drain_refusal(std::string_view text) { return AppError::config(std::string(text)); }

// False after any stat failure, not just for a missing file. Symbolic links are followed.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// ---- the background drains ------------------------------------------------------------------

struct ActiveDrains {
  std::mutex mu;
  // Account generation and workspace id of each background drain running or about to start. As the
  // generation is part of the key, a drain of an earlier generation does not block one of the
  // current generation.
  std::set<std::pair<std::uint64_t, std::string>, std::less<>> keys;
};

ActiveDrains& active_upload_drains() {
  static ActiveDrains d;
  return d;
}

// Repeats whole drains until neither queue file is left. Its own returns all leave the key erased;
// when an exception escapes, the catch in spawn_upload_queue_drain erases it.
void run_background_drain(MediaSyncContext& ctx, const std::pair<std::uint64_t, std::string>& key) {
  ActiveDrains& active = active_upload_drains();
  while (true) {
    auto drained = drain_upload_queue_with_context(ctx);
    if (!drained) {
      // No retry here: the key goes, so that a later spawn can start over.
      drain_log()->error("media_sync queued upload drain {}: {}", ctx.workspace_id(),
                         drained.error().message());
      std::lock_guard lk(active.mu);
      active.keys.erase(key);
      return;
    }
    // The file check and the key change form one step under both locks. An intent written under
    // the queue mutex is therefore either seen by this check, or comes after the key is gone, and
    // its spawn starts a new drain.
    std::lock_guard queue_lock(upload_queue_mutex());
    std::lock_guard lk(active.mu);
    // Erased first so that the early returns need no cleanup. When work remains, the key is put
    // back before active.mu is released, so a spawner never sees the gap.
    active.keys.erase(key);
    auto paths = upload_queue_paths(ctx.data_root(), ctx.workspace_id());
    if (!paths) return;
    if (!path_exists(paths->first) && !path_exists(paths->second)) return;
    active.keys.insert(key);
  }
}

// ---- one intent -----------------------------------------------------------------------------

struct Drain {
  MediaSyncContext& ctx;
  // Refers to the caller's string, which must outlive the drain.
  const std::string& ws;
  fs::path queue;
  // The batch being worked on. It outlives a crash and is picked up by the next drain, while newer
  // intents gather in the queue file.
  fs::path sending;
  // The sending file in memory. Phases change entries in place and write the whole list back, so
  // an index stays valid through the loop.
  std::vector<PendingMediaUpload> list;

  workspace_binding::SyncConfigView view() const {
    return {ctx.config().base_url, ctx.generation()};
  }

  // The whole list written back into the sending file: what must survive a crash is durable.
  Outcome rewrite_locked() { return write_uploads_atomic(sending, list); }
  // For steps that hold no lock; blocks already holding the queue mutex and the lease call
  // rewrite_locked. If the lease is refused, nothing is written and the change exists only in
  // memory.
  Outcome rewrite() {
    std::lock_guard queue_lock(upload_queue_mutex());
    auto write = ctx.lease();
    if (!write) return std::unexpected(std::move(write.error()));
    return rewrite_locked();
  }

  // The answer is a snapshot, since both locks are released on return. That is why upload() asks
  // again after the transfer and brain_step compares owners under the locks.
  std::expected<bool, AppError> scope_is_current(const PendingMediaUpload& u) {
    auto write = ctx.lease();
    if (!write) return std::unexpected(std::move(write.error()));
    auto ownership = registry::lock_registry_ownership();
    return queued_scope_is_current(u, ws);
  }

  std::expected<Identity, AppError> refresh(const std::string& owner_created_at) {
    const auto v = view();
    const std::string token = ctx.config().token;
    // Two layers of failure: r itself fails when the wait did, while *r carries the refresh's own
    // result. Callers hold no lock here.
    auto r = ctx.await_phase<std::expected<Identity, AppError>>(
        [&](const CancelToken& cancel) {
          return workspace_binding::refresh_for_owner(v, token, ws, owner_created_at, cancel);
        });
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
  }

  Outcome drop_payload(const PendingMediaUpload& u) {
    return remove_spooled_payload(ctx, ws, u.payload_file);
  }

  // Must run inside with_upload_queue_owner, on an entry that has a completion. The document is
  // completed before the flag is written, so a crash in between makes the next drain repeat the
  // call with the same op and media id.
  Outcome brain_step(std::size_t i, const std::string& media_id) {
    const PendingMediaUpload& u = list[i];
    const PendingMediaCompletion& c = *u.completion;
    // An intent without a scope relies on the entity check alone. A scope with no recorded owner
    // time counts as changed, because there is nothing to compare.
    bool same_owner = true;
    if (u.scope) {
      if (!u.scope_owner_created_at) {
        same_owner = false;
      } else {
        auto current = queued_scope_owner_created_at(*u.scope, ws);
        if (!current) return std::unexpected(std::move(current.error()));
        same_owner = *current == u.scope_owner_created_at;
      }
    }
    if (!same_owner || registry::resolve_entity_org(c.entity_id) != ws) {
      return std::unexpected(drain_refusal("queued brain document owner changed before publication"));
    }
    // The service reports failure by throwing; an AppError becomes a result here so that fail()
    // can handle it. Other exceptions leave the drain.
    try {
      services().complete_queued_doc_add(c.entity_id, ws, c.op, media_id, c.summary);
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
    list[i].completion_done = true;
    return rewrite_locked();
  }

  // Phase C for intent i. Success: the intent is handled (uploaded, completed or dropped).
  Outcome process(std::size_t i) {
    // A copy of the entry as it was read, because the phases below change list[i].
    const PendingMediaUpload u = list[i];
    const fs::path& root = ctx.data_root();
    // Comes before any use of the name in a path. Even drop_payload is skipped, as it would need
    // that name.
    if (!fsutil::safe_segment(u.payload_file)) {
      drain_log()->error("quarantined media upload intent with an unsafe spool name");
      return {};
    }
    // A quarantined entry stays in the sending file until the whole batch is done, so a drain that
    // restarts midway can meet it again.
    if (quarantined_upload_is_complete(root, ws, u.payload_file)) {
      drain_log()->error("skipped fully quarantined media upload intent");
      return {};
    }
    if (u.workspace_id != ws) {
      drain_log()->error("quarantined media upload intent with the wrong workspace");
      return drop_payload(u);
    }
    auto current = scope_is_current(u);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) {
      // An earlier drain may have uploaded this entry already. The remote asset is retired before
      // the payload goes; if that fails, the payload stays.
      if (u.uploaded_media_id) {
        if (auto r = retire_media_asset(ctx, *u.uploaded_media_id); !r) return r;
      }
      drain_log()->error("retired media upload whose exact scope owner changed");
      return drop_payload(u);
    }

    // Set only in the branch for entries without a captured identity, and passed to the upload. A
    // captured identity travels in the entry instead.
    std::optional<std::string> expected_incarnation;
    PendingMediaUpload w = u;
    if (w.workspace_binding_pending) {
      // Surrounding blanks and trailing slashes do not count: " srv// " compares as "srv". The
      // recorded origin is compared as it stands, so it must already have that form.
      std::string_view base = text::trim(ctx.config().base_url);
      while (base.ends_with('/')) base.remove_suffix(1);
      if (!w.workspace_binding_origin || *w.workspace_binding_origin != base) {
        return std::unexpected(drain_refusal("pending workspace upload belongs to another server origin"));
      }
      // The phases run bind, upload, complete. A pending entry that already has an identity or a
      // media id, or has another scope, contradicts that order.
      if (w.workspace_identity || w.uploaded_media_id || w.scope != ws) {
        return std::unexpected(drain_refusal("invalid pending workspace binding phase"));
      }
      if (!w.scope_owner_created_at) {
        return std::unexpected(drain_refusal("workspace upload is missing local owner incarnation"));
      }
      // The local binding is preferred; the service is asked only when there is none.
      auto bound = workspace_binding::for_owner(view(), ws, *w.scope_owner_created_at);
      if (!bound) return std::unexpected(std::move(bound.error()));
      std::optional<Identity> identity = std::move(*bound);
      if (!identity) {
        auto refreshed = refresh(*w.scope_owner_created_at);
        if (!refreshed) return std::unexpected(std::move(refreshed.error()));
        identity = std::move(*refreshed);
      }
      // Locks are taken only after the refresh, so the owner is read again in case it changed
      // meanwhile. The identity reaches the disk before any upload, and a restarted drain then
      // goes to the same destination instead of binding anew.
      std::lock_guard queue_lock(upload_queue_mutex());
      auto write = ctx.lease();
      if (!write) return std::unexpected(std::move(write.error()));
      auto ownership = registry::lock_registry_ownership();
      auto owner_now = queued_scope_owner_created_at(*w.scope, ws);
      if (!owner_now) return std::unexpected(std::move(owner_now.error()));
      if (*owner_now != w.scope_owner_created_at) {
        return std::unexpected(drain_refusal("workspace upload owner changed before binding"));
      }
      list[i].workspace_identity = std::move(identity);
      list[i].workspace_binding_pending = false;
      if (auto r = rewrite_locked(); !r) return r;
      w = list[i];
    } else if (w.scope == ws && !w.workspace_identity) {
      if (!w.scope_owner_created_at) {
        return std::unexpected(drain_refusal("legacy workspace upload is missing local owner incarnation"));
      }
      // Without a local binding the upload goes ahead with no expected incarnation. With one, the
      // refreshed storage incarnation is passed along, but the entry itself is not changed.
      auto bound = workspace_binding::for_owner(view(), ws, *w.scope_owner_created_at);
      if (!bound) return std::unexpected(std::move(bound.error()));
      if (*bound) {
        auto refreshed = refresh(*w.scope_owner_created_at);
        if (!refreshed) return std::unexpected(std::move(refreshed.error()));
        expected_incarnation = refreshed->storage_incarnation;
      }
    }
    // Also covers an entry bound just above. Origin, scope and the current binding must all agree
    // with the captured identity; a binding that has since disappeared counts as a mismatch.
    if (w.workspace_identity) {
      if (!w.workspace_binding_origin || *w.workspace_binding_origin != w.workspace_identity->server_url) {
        return std::unexpected(drain_refusal("queued workspace upload has inconsistent server origin"));
      }
      if (!w.scope_owner_created_at) {
        return std::unexpected(drain_refusal("workspace upload is missing local owner incarnation"));
      }
      if (w.scope != ws) {
        return std::unexpected(drain_refusal("queued workspace binding no longer matches its captured destination"));
      }
      auto bound = workspace_binding::for_owner(view(), ws, *w.scope_owner_created_at);
      if (!bound) return std::unexpected(std::move(bound.error()));
      if (*bound != w.workspace_identity) {
        return std::unexpected(drain_refusal("queued workspace binding no longer matches its captured destination"));
      }
    }

    // A recorded media id means an earlier drain finished the transfer, so only the completion is
    // left.
    if (!list[i].uploaded_media_id) {
      if (auto r = upload(i, w, expected_incarnation); !r) return std::unexpected(std::move(r.error()));
      else if (!*r) return {};  // dropped
    }
    return complete(i);
  }

  // The upload: true when it went through and the intent goes on to its completion,
  // false when it was dropped.
  std::expected<bool, AppError> upload(std::size_t i, const PendingMediaUpload& w,
                                       const std::optional<std::string>& expected_incarnation) {
    // Derived from the spool name alone, so every retry of this entry sends the same intent id.
    const auto intent = queued_upload_intent(w.payload_file);
    if (!intent) return std::unexpected(drain_refusal(kInvalidIntentId));
    fs::path spooled;
    std::uint64_t size = 0;
    {
      auto write = ctx.lease();
      if (!write) return std::unexpected(std::move(write.error()));
      auto path = upload_spool_path(ctx.data_root(), ws, w.payload_file);
      if (!path) return std::unexpected(std::move(path.error()));
      spooled = std::move(*path);
      struct stat st;
      if (::stat(spooled.c_str(), &st) != 0) {
        const int err = errno;
        // Only a missing file drops the intent. Other stat errors, such as a denied permission,
        // fail it and keep the payload.
        if (err != ENOENT) return std::unexpected(AppError::from_errno(err));
        // Released first because drop_payload is called without a lease everywhere in this drain.
        write->release();
        drain_log()->error("quarantined media upload intent whose immutable spool payload is missing");
        if (auto r = drop_payload(w); !r) return std::unexpected(std::move(r.error()));
        return false;
      }
      size = static_cast<std::uint64_t>(st.st_size);
    }
    if (size == 0) {
      drain_log()->error("quarantined media upload intent whose immutable spool payload is empty");
      if (auto r = drop_payload(w); !r) return std::unexpected(std::move(r.error()));
      return false;
    }
    if (!w.payload_sha256 || !parse_digest_hex(*w.payload_sha256)) {
      return std::unexpected(drain_refusal(kInvalidDigest));
    }
    UploadInput in;
    in.file_name = w.media_name;
    in.mime = guess_mime(w.media_name);
    in.scope = w.scope;
    in.scope_owner_created_at = w.scope_owner_created_at;
    in.intent_id = intent;
    in.content_digest = w.payload_sha256;
    in.identity = w.workspace_identity;
    in.expected_workspace_incarnation = expected_incarnation;
    auto uploaded = upload_file_for_scope_with_context_and_intent(ctx, spooled, in);
    if (!uploaded) return std::unexpected(std::move(uploaded.error()));
    // The size was not zero above, so an upload without bytes is an error here and not a quiet
    // drop.
    if (!*uploaded) return std::unexpected(drain_refusal("queued media upload had no bytes"));

    // The id is written down before anything else can fail. A later drain can then skip the
    // transfer, or retire the asset if the scope has changed.
    list[i].uploaded_media_id = std::move(**uploaded);
    if (auto r = rewrite(); !r) return std::unexpected(std::move(r.error()));
    // No lock was held during the transfer, so the owner may have changed since process() checked
    // it. The new asset is then retired and the payload dropped.
    auto current = scope_is_current(list[i]);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) {
      if (!list[i].uploaded_media_id) return std::unexpected(drain_refusal("uploaded media id disappeared"));
      if (auto r = retire_media_asset(ctx, *list[i].uploaded_media_id); !r) {
        return std::unexpected(std::move(r.error()));
      }
      drain_log()->error("retired completed media upload after its scope owner changed");
      if (auto r = drop_payload(w); !r) return std::unexpected(std::move(r.error()));
      return false;
    }
    return true;
  }

  // The completion, then the spooled copy goes.
  Outcome complete(std::size_t i) {
    const PendingMediaUpload& entry = list[i];
    if (entry.completion && !entry.completion_done) {
      if (!entry.uploaded_media_id) return std::unexpected(drain_refusal("brain upload is missing media id"));
      const std::string media_id = *entry.uploaded_media_id;
      if (auto r = with_upload_queue_owner(ctx, [&] { return brain_step(i, media_id); }); !r) return r;
    }
    // Last on purpose: until the completion is recorded, a failure leaves the payload in the spool
    // for another attempt.
    return drop_payload(list[i]);
  }

  // Phase D for a failed intent: true when the drain goes on with the next intent.
  Outcome fail(std::size_t i, AppError error) {
    const QuarantineTarget target{ctx.data_root(), ws};
    // A non-terminal error ends the drain: the list and the failing index go to requeue_uploads,
    // and later intents are not tried. The caller gets the original error unless requeueing fails
    // as well.
    if (!is_terminal_upload_error(error)) {
      if (auto r = requeue_uploads(ctx.generation(), target, queue, sending, list, i); !r) return r;
      return std::unexpected(std::move(error));
    }
    const PendingMediaUpload copy = list[i];
    // The asset must be retired before the intent is quarantined. If that fails, the intent is
    // requeued instead, so its media id is not lost, and the drain ends.
    if (copy.uploaded_media_id) {
      if (auto r = retire_media_asset(ctx, *copy.uploaded_media_id); !r) {
        if (auto q = requeue_uploads(ctx.generation(), target, queue, sending, list, i); !q) return q;
        return r;
      }
    }
    if (auto q = quarantine_upload(ctx, copy, error); !q) return q;
    // Sent only once the quarantine has succeeded; the empty result then lets the loop go on.
    emit_upload_event("failed", copy.scope, copy.media_name, std::nullopt, std::nullopt,
                      copy.uploaded_media_id, error.message());
    drain_log()->error("quarantined terminal media upload {}: {}", copy.media_name, error.message());
    return {};
  }
};

}  // namespace

// ---- background drains ----------------------------------------------------------------------

void spawn_upload_queue_drain(MediaSyncContext ctx) noexcept {
  try {
    // Built before ctx is moved into the task, because the failure path below still needs it.
    auto key = std::make_pair(ctx.generation(), ctx.workspace_id());
    ActiveDrains& active = active_upload_drains();
    {
      std::lock_guard lk(active.mu);
      if (!active.keys.insert(key).second) return;  // the running drain sees the new intent
    }
    const bool started = services().spawn([ctx = std::move(ctx), key]() mutable {
      try {
        run_background_drain(ctx, key);
      } catch (const std::exception& e) {
        drain_log()->error("media_sync queued upload drain {}: {}", key.second, e.what());
        std::lock_guard lk(active_upload_drains().mu);
        active_upload_drains().keys.erase(key);
      }
    });
    // The task will never run to erase its key, and a key left behind would turn away each later
    // spawn for this generation and workspace.
    if (!started) {
      drain_log()->debug("media_sync: uploads of workspace {} stay queued (no runtime)", key.second);
      std::lock_guard lk(active.mu);
      active.keys.erase(key);
    }
  } catch (const std::exception& e) {
    drain_log()->error("media_sync: drain could not start: {}", e.what());
  }
}

// ---- one drain ------------------------------------------------------------------------------

std::expected<void, AppError> with_upload_queue_owner(
    const MediaSyncContext& ctx, const std::function<std::expected<void, AppError>()>& step) {
  // Sets the lock order that other steps must follow: queue mutex, lease, registry ownership. The
  // step runs with all three held, so it must not take them again.
  std::lock_guard queue_lock(upload_queue_mutex());
  auto write = ctx.lease();
  if (!write) return std::unexpected(std::move(write.error()));
  auto ownership = registry::lock_registry_ownership();
  return step();
}

std::expected<void, AppError> drain_upload_queue_with_context(MediaSyncContext& ctx) {
  const std::string ws = ctx.workspace_id();
  auto serializer = upload_serializer(ws);
  auto guard = ctx.await_phase<std::optional<UploadSerializerGuard>>(
      [serializer](const CancelToken& cancel) { return lock_upload_serializer(serializer, cancel); });
  // An outer failure means the wait itself ended. An empty guard means the lock was not obtained,
  // which is reported as a stale context. Once obtained, it is held until this function returns.
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!*guard) return std::unexpected(MediaSyncContext::stale());

  Drain d{ctx, ws, {}, {}, {}};
  {
    std::lock_guard queue_lock(upload_queue_mutex());
    auto write = ctx.lease();
    if (!write) return std::unexpected(std::move(write.error()));
    auto paths = upload_queue_paths(ctx.data_root(), ws);
    if (!paths) return std::unexpected(std::move(paths.error()));
    d.queue = paths->first;
    d.sending = paths->second;
    if (auto r = reconcile_upload_spool(ctx.data_root(), ws, d.queue, d.sending); !r) return r;
    // A sending file left by an unfinished drain is continued, with newer queue entries merged in.
    // Otherwise the queue is renamed, so intents added from now on start a fresh queue file. With
    // neither file there is nothing to send.
    if (path_exists(d.sending)) {
      const QuarantineTarget target{ctx.data_root(), ws};
      if (auto r = append_newer_uploads(d.queue, d.sending, target); !r) return r;
    } else if (path_exists(d.queue)) {
      if (auto r = fsutil::rename_durable(d.queue, d.sending); !r) return r;
    } else {
      return {};
    }
    auto read = read_uploads(d.sending);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->empty()) return fsutil::remove_file_durable(d.sending);
    d.list = std::move(*read);
  }

  for (std::size_t i = 0; i < d.list.size(); ++i) {
    auto handled = d.process(i);
    if (handled) continue;
    // An error from fail() ends the drain and leaves out the final removal below.
    if (auto r = d.fail(i, std::move(handled.error())); !r) return r;
  }

  // Reached only when every intent was handled. The queue file is left alone; intents added during
  // the loop wait there for the next drain.
  std::lock_guard queue_lock(upload_queue_mutex());
  auto write = ctx.lease();
  if (!write) return std::unexpected(std::move(write.error()));
  return fsutil::remove_file_durable(d.sending);
}

// ---- the sync pass --------------------------------------------------------------------------

namespace {

// A spool folder counts even without queue files, so that a drain runs and reconciles it. If
// either path cannot be formed, the answer is false.
bool pending_under(const fs::path& root, std::string_view workspace_id) {
  auto paths = upload_queue_paths(root, workspace_id);
  auto spool = upload_spool_dir(root, workspace_id);
  if (!paths || !spool) return false;
  return path_exists(paths->first) || path_exists(paths->second) || path_exists(*spool);
}

}  // namespace

bool has_pending_uploads(std::string_view workspace_id) {
  return pending_under(fsutil::data_root(), workspace_id);
}

// False means nothing was pending and no context was made; true means a drain ran to its end.
// Failures are logged at debug level and returned.
std::expected<bool, AppError> drain_pending_uploads(const SyncConfig& config,
                                                    std::string_view workspace_id) {
  auto failed = [&](AppError e) -> std::expected<bool, AppError> {
    drain_log()->debug("media upload drain {} failed: {}", workspace_id, e.message());
    return std::unexpected(std::move(e));
  };
  {
    // Checks the account generation before the disk is looked at. The lease ends with this block,
    // because the drain takes its own.
    auto write = account_boundary::begin_write(config.account_generation);
    if (!write) return failed(std::move(write.error()));
    if (!pending_under(fsutil::data_root(), workspace_id)) return false;
  }
  auto ctx = MediaSyncContext::from_config(config, workspace_id);
  if (!ctx) return failed(std::move(ctx.error()));
  if (auto r = drain_upload_queue_with_context(*ctx); !r) return failed(std::move(r.error()));
  return true;
}

}  // namespace zorv::media_sync
