/*
 * Copies a saved media file into a workspace's spool and then appends one queue line naming that
 * copy, so a background drain can upload it later. The entry points differ in how they find the
 * workspace and the scope's owner, but they all end in the same locked routine, which checks
 * sizes, copies and hashes the bytes, rechecks the owner and appends. The payload is synced to
 * disk before its line is written, because a queue line must not name bytes that could still be
 * lost. Queue and sending files are shared state under one process-wide mutex. The drain is
 * started only after queuing has succeeded and that mutex is released.
 */
#include "media_sync/queuing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media_sync/spool.hpp"
#include "registry/project_store.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil_file.hpp"

namespace zorv::media_sync {

namespace {

auto queuing_log() { return log::logger("media_sync"); }

constexpr std::string_view kMissingOwner =
    "scoped media upload is missing an exact owner incarnation";
constexpr std::string_view kScopeGone = "media upload scope no longer belongs to this workspace";
constexpr std::string_view kScopeChanged =
    "media upload scope changed while its bytes were being spooled";
// The longest time text the quarantine writes (timefmt::now_rfc3339 with nanoseconds).
constexpr std::string_view kWorstTime = "2026-01-01T00:00:00.000000000+00:00";

AppError metadata_too_large() {
  return AppError::config("Media upload metadata is too large to retain safely (maximum 256 KiB).");
}

// Removes the payload unless disarmed: every failure after its creation takes it away.
class PayloadGuard {
 public:
  // Create the guard only once the payload file exists. An empty path is the disarmed state, so
  // keep() after a successful append is what lets the file outlive the guard.
  explicit PayloadGuard(fs::path path) : path_(std::move(path)) {}
  ~PayloadGuard() {
    if (!path_.empty()) (void)fsutil::remove_file_durable(path_);
  }
  // A second guard on the same path could remove a payload that a queue line already names.
  PayloadGuard(const PayloadGuard&) = delete;
  PayloadGuard& operator=(const PayloadGuard&) = delete;
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Whether the workspace's queue or its sending file holds an unscoped upload named
// `media_name`. The caller holds upload_queue_mutex().
std::expected<bool, AppError> named_upload_waiting(const MediaSyncContext& ctx, std::string_view media_name) {
  auto paths = upload_queue_paths(ctx.data_root(), ctx.workspace_id());
  if (!paths) return std::unexpected(std::move(paths.error()));
  // The sending file counts too: an intent taken by a drain has left the queue file but is still
  // under way.
  for (const fs::path& file : {paths->first, paths->second}) {
    std::error_code ec;
    // read_uploads reports a missing file as an Io error, whereas here it simply means nothing is
    // waiting.
    if (!fs::exists(file, ec)) continue;
    auto uploads = read_uploads(file);
    if (!uploads) return std::unexpected(std::move(uploads.error()));
    for (const PendingMediaUpload& u : *uploads) {
      // Scoped intents are passed over, so a scoped upload with the same media name does not
      // suppress an unscoped one.
      if (!u.scope && u.media_name == media_name) return true;
    }
  }
  return false;
}

}  // namespace

// "a/b.png" gives "b.png"; "a/" has an empty last component and gives "asset.bin", as do "." and
// "..".
std::string media_name_of(const fs::path& file) {
  const fs::path last = file.filename();
  if (last.empty() || last == "." || last == "..") return "asset.bin";
  return text::from_utf8_lossy(last.native());
}

// Walks both paths in step and succeeds once every component of the cache path has matched. With
// data root "/d", "/d/.cache/x.png" matches, while "/d/.cache2/x.png" does not, which a plain
// string prefix test would get wrong. Paths are compared as spelled.
bool is_local_derivative(const fs::path& file) {
  const fs::path cache = fsutil::data_root() / ".cache";
  auto f = file.begin();
  for (auto c = cache.begin(); c != cache.end(); ++c, ++f) {
    if (c->empty()) continue;
    if (f == file.end() || *f != *c) return false;
  }
  return true;
}


// The order matters: cheap refusals come first, then the copy, the owner check and the append.
// Until the append succeeds, an error after the payload's creation normally removes the payload
// again through the guard.
Status queue_upload_admitted_locked(const MediaSyncContext& ctx, const fs::path& file,
                                    std::string_view media_name,
                                    const std::optional<std::string>& scope,
                                    const std::optional<std::string>& owner_created_at,
                                    const std::optional<PendingMediaCompletion>& completion) {
  // Scope and owner time come as a pair: both for a scoped upload, neither for an unscoped one. A
  // scope alone could not be tied to one incarnation of its owner.
  if (scope.has_value() != owner_created_at.has_value()) {
    return std::unexpected(AppError::config(std::string(kMissingOwner)));
  }
  PendingMediaUpload intent;
  intent.workspace_id = ctx.workspace_id();
  intent.media_name = std::string(media_name);
  intent.scope = scope;
  intent.scope_owner_created_at = owner_created_at;
  // True only when the upload is scoped to the workspace itself; the server origin is then stored
  // with the intent, trimmed and without trailing slashes, so "host//" becomes "host".
  intent.workspace_binding_pending = scope && *scope == ctx.workspace_id();
  if (intent.workspace_binding_pending) {
    std::string_view origin = text::trim(ctx.config().base_url);
    while (origin.ends_with('/')) origin.remove_suffix(1);
    intent.workspace_binding_origin = std::string(origin);
  }
  intent.completion = completion;

  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(AppError::from_errno(errno));
  // This size serves admission only. The file may still change before or during the copy, so the
  // copy loop counts the bytes for itself.
  const auto size = static_cast<std::uint64_t>(st.st_size);

  {
    // Builds the largest quarantine record this intent could need, before any byte is copied. The
    // placeholders have the length of the real values: 44 characters for the payload name (a
    // 36-character UUID plus ".payload") and 64 for the hex digest. The reason is filled to its
    // cap.
    PendingMediaUpload worst = intent;
    worst.payload_file = "00000000-0000-4000-8000-000000000000.payload";
    worst.payload_sha256 = std::string(64, '0');
    if (auto readable = check_line_readable(worst); !readable) return readable;
    const QuarantinedMediaUpload record{std::move(worst), std::string(kReasonCap, 'x'),
                                        std::string(kWorstTime)};
    // A record of exactly 262144 bytes still passes; one byte more is refused.
    if (json::to_pretty(record).size() > kWorstRecordLimit) {
      return std::unexpected(metadata_too_large());
    }
  }

  const fs::path& root = ctx.data_root();
  auto qdir = upload_quarantine_dir(root, ctx.workspace_id());
  if (!qdir) return std::unexpected(std::move(qdir.error()));
  auto spool = upload_spool_dir(root, ctx.workspace_id());
  if (!spool) return std::unexpected(std::move(spool.error()));
  // Quarantine and spool usage are both passed to admission, so payloads already waiting count as
  // well as quarantined ones.
  auto q_usage = evidence_usage(*qdir);
  if (!q_usage) return std::unexpected(std::move(q_usage.error()));
  auto s_usage = evidence_usage(*spool);
  if (!s_usage) return std::unexpected(std::move(s_usage.error()));
  auto allowance = admit_evidence(*q_usage, *s_usage, size);
  if (!allowance) return std::unexpected(std::move(allowance.error()));

  if (auto made = make_private_dir(*spool); !made) return made;
  // A fresh UUID names each payload, so two uploads of the same media name never share a file;
  // queued_upload_intent later reads the intent id back from this name.
  intent.payload_file = ids::uuid_v4() + std::string(kPayloadSuffix);
  const fs::path payload = *spool / intent.payload_file;
  auto source = fsutil::open_for_reading(file);
  if (!source) return std::unexpected(std::move(source.error()));
  auto out = fsutil::create_new_file(payload, 0600);
  if (!out) return std::unexpected(std::move(out.error()));
  PayloadGuard guard(payload);

  std::vector<char> buffer(kCopyChunk);
  hash::Sha256 digest;
  std::uint64_t total = 0;
  // Each pass handles at most 2 MiB: a 5 MiB file takes at least three reads with data, then one
  // returning 0 that ends the loop. The digest covers the very bytes written, so it describes the
  // payload even if the source changes afterwards.
  while (true) {
    const ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    total += chunk.size();
    // Checked before the write, so a source that grew after stat cannot push the payload past its
    // allowance.
    if (total > *allowance) return std::unexpected(quarantine_limit_error());
    if (auto w = fsutil::write_whole(*out, chunk, payload); !w) return w;
    digest.update(chunk);
  }
  if (auto s = fsutil::sync_file(*out, payload); !s) return s;
  out->reset();
  source->reset();
  // Syncing the file does not make its directory entry durable. The spool and the two levels above
  // it are synced as well, since make_private_dir may just have created some of them.
  if (auto s = sync_directory(*spool); !s) return s;
  if (auto s = sync_directory(spool->parent_path()); !s) return s;
  if (auto s = sync_directory(spool->parent_path().parent_path()); !s) return s;

  {
    // The owner is checked again after the copy, which can take long. If the scope was removed and
    // created anew meanwhile, its created_at differs and the upload is refused rather than
    // attached to the new owner.
    auto write = ctx.lease();
    if (!write) return std::unexpected(std::move(write.error()));
    if (scope) {
      registry::RegistryOwnership owner_lock = registry::lock_registry_ownership();
      auto owner = queued_scope_owner_created_at(*scope, ctx.workspace_id());
      if (!owner) return std::unexpected(std::move(owner.error()));
      if (!*owner || **owner != *owner_created_at) {
        return std::unexpected(AppError::config(std::string(kScopeChanged)));
      }
    }
  }
  // Here the payload is on disk but no queue line names it yet.
  ZORV_FAIL_POINT("media_sync.before_append");

  intent.payload_sha256 = digest.finish_hex();
  auto paths = upload_queue_paths(root, ctx.workspace_id());
  if (!paths) {
    guard.keep();  // left to the spool's reconciliation
    return std::unexpected(std::move(paths.error()));
  }
  // On failure the guard is still armed and removes the payload; on success it must be disarmed,
  // or the new line would name a deleted file.
  if (auto appended = append_upload(paths->first, intent); !appended) return appended;
  guard.keep();
  queuing_log()->info("media_sync: queued {} for workspace {}", intent.media_name, intent.workspace_id);
  return {};
}

// Takes the queue mutex for the whole copy and append. The mutex is not recursive, so code already
// holding it must call the locked variant.
Status queue_upload_admitted(const MediaSyncContext& ctx, const fs::path& file,
                             std::string_view media_name, const std::optional<std::string>& scope,
                             const std::optional<std::string>& owner_created_at,
                             const std::optional<PendingMediaCompletion>& completion) {
  std::lock_guard queue_lock(upload_queue_mutex());
  return queue_upload_admitted_locked(ctx, file, media_name, scope, owner_created_at, completion);
}

Status queue_upload(const MediaSyncContext& ctx, const fs::path& file, std::string_view media_name,
                    const std::optional<std::string>& scope,
                    const std::optional<PendingMediaCompletion>& completion) {
  if (!scope) return queue_upload_admitted(ctx, file, media_name, std::nullopt, std::nullopt, completion);
  std::optional<std::string> owner;
  {
    // This block releases the registry lock and the lease before queue_upload_admitted takes the
    // queue mutex; holding them longer would reverse the lock order.
    auto write = ctx.lease();
    if (!write) return std::unexpected(std::move(write.error()));
    registry::RegistryOwnership owner_lock = registry::lock_registry_ownership();
    auto found = queued_scope_owner_created_at(*scope, ctx.workspace_id());
    if (!found) return std::unexpected(std::move(found.error()));
    owner = std::move(*found);
  }
  if (!owner) return std::unexpected(AppError::config(std::string(kScopeGone)));
  return queue_upload_admitted(ctx, file, media_name, scope, owner, completion);
}

// The context is borrowed for queuing and moved into the drain only on success, so a failed upload
// starts no drain.
void spawn_upload_file_scoped_with_context(MediaSyncContext ctx, const fs::path& file,
                                           const std::optional<std::string>& scope) noexcept {
  const std::string name = media_name_of(file);
  try {
    if (auto queued = queue_upload(ctx, file, name, scope, std::nullopt); !queued) {
      queuing_log()->error("media_sync queue {}: {}", name, queued.error().message());
      return;
    }
  } catch (const std::exception& e) {
    queuing_log()->error("media_sync queue {}: {}", name, e.what());
    return;
  }
  spawn_upload_queue_drain(std::move(ctx));
}

void spawn_upload_for_scope(std::string_view scope, const fs::path& file) noexcept {
  try {
    // The generation is read once and used both for resolving the workspace and for capturing the
    // context, which ties the two steps to the same account generation.
    const std::uint64_t generation = account_boundary::generation();
    std::optional<std::string> workspace;
    {
      auto write = account_boundary::begin_write(generation);
      if (!write) return;
      if (is_local_derivative(file)) {
        queuing_log()->debug("media_sync: skip upload (local derivative) {}",
                        text::from_utf8_lossy(file.native()));
        return;
      }
      workspace = resolve_sync_workspace_id(scope);
    }
    if (!workspace) {
      queuing_log()->debug("media_sync: skip upload (no sync org) scope={} path={}", scope,
                      text::from_utf8_lossy(file.native()));
      return;
    }
    auto ctx = MediaSyncContext::capture(generation, *workspace);
    if (!ctx || !*ctx) return;
    spawn_upload_file_scoped_with_context(std::move(**ctx), file, std::string(scope));
  } catch (const std::exception& e) {
    queuing_log()->error("media_sync queue {}: {}", media_name_of(file), e.what());
  }
}

// The caller supplies generation, workspace and owner time, so nothing is looked up beforehand;
// the locked routine compares the owner time with the registry after the copy.
void spawn_upload_for_scope_incarnation(std::string_view scope, const fs::path& file,
                                        std::uint64_t generation, std::string_view workspace_id,
                                        std::string_view owner_created_at) noexcept {
  const std::string name = media_name_of(file);
  try {
    if (is_local_derivative(file)) return;
    auto ctx = MediaSyncContext::capture(generation, workspace_id);
    if (!ctx || !*ctx) return;
    Status queued;
    {
      // The mutex is taken before the lease, as the lock order demands. Both are released at the
      // end of this block, ahead of logging and the drain start.
      std::lock_guard queue_lock(upload_queue_mutex());
      auto write = (*ctx)->lease();
      if (!write) {
        queued = std::unexpected(std::move(write.error()));
      } else {
        queued = queue_upload_admitted_locked(**ctx, file, name, std::string(scope),
                                              std::string(owner_created_at), std::nullopt);
      }
    }
    if (!queued) {
      queuing_log()->error("media_sync queue {}: {}", name, queued.error().message());
      return;
    }
    spawn_upload_queue_drain(std::move(**ctx));
  } catch (const std::exception& e) {
    queuing_log()->error("media_sync queue {}: {}", name, e.what());
  }
}

void spawn_brain_doc_upload(MediaSyncContext ctx, const fs::path& file, std::string_view media_name,
                            const std::optional<std::string>& scope,
                            const std::optional<std::string>& owner_created_at,
                            std::string_view entity_id, const nlohmann::json& op,
                            std::string_view summary) noexcept {
  try {
    // Runs before anything is spooled, so an exception here leaves neither payload nor intent
    // behind.
    services().validate_queued_doc_add(entity_id, op);
    const PendingMediaCompletion completion{std::string(entity_id), op, std::string(summary)};
    if (auto queued = queue_upload_admitted(ctx, file, media_name, scope, owner_created_at, completion);
        !queued) {
      queuing_log()->error("media_sync queue {}: {}", media_name, queued.error().message());
      return;
    }
  } catch (const std::exception& e) {
    queuing_log()->error("media_sync queue {}: {}", media_name, e.what());
    return;
  }
  spawn_upload_queue_drain(std::move(ctx));
}

std::expected<bool, AppError> queue_named_upload(std::string_view workspace_id,
                                                 const fs::path& file, std::string_view media_name) {
  // The span only borrows this local, which lives until the call returns.
  const NamedFile one{file, std::string(media_name)};
  return queue_named_uploads(workspace_id, std::span(&one, 1));
}

std::expected<bool, AppError> queue_named_uploads(std::string_view workspace_id,
                                                  std::span<const NamedFile> files) {
  if (auto ok = fsutil::safe_segment(workspace_id); !ok) return std::unexpected(ok.error());
  // Every name is checked before the first file is queued, so a bad name late in the list leaves
  // the whole batch untouched.
  for (const NamedFile& f : files) {
    if (auto ok = fsutil::safe_segment(f.media_name); !ok) return std::unexpected(ok.error());
  }
  const auto config = services().config();
  if (!config) return false;
  auto ctx = MediaSyncContext::from_config(*config, workspace_id);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  {
    // Does not wait: another holder may be in the middle of a long copy, so the caller gets the
    // 409 and can retry.
    std::unique_lock queue_lock(upload_queue_mutex(), std::try_to_lock);
    if (!queue_lock.owns_lock()) {
      return std::unexpected(AppError::client(409, std::string(kQueueBusy)));
    }
    // A publication that stays pending asks for the same uploads on every pass: one already
    // queued, or taken by a drain, is the one it asked for, and gets no second entry or copy.
    for (const NamedFile& f : files) {
      // Both files are read afresh for each name, so entries appended earlier in this batch are
      // seen: for names a, b, a the second a is skipped.
      auto already = named_upload_waiting(*ctx, f.media_name);
      if (!already) return std::unexpected(std::move(already.error()));
      if (*already) continue;
      if (auto queued = queue_upload_admitted_locked(*ctx, f.file, f.media_name, std::nullopt,
                                                     std::nullopt, std::nullopt);
          !queued) {
        // Returns without starting a drain; files queued earlier in the batch stay in the queue
        // for a later one.
        return std::unexpected(std::move(queued.error()));
      }
    }
  }
  // One drain for the batch, started once every upload is in the queue: a drain started after
  // the first would hold the queue while the rest are asked for.
  spawn_upload_queue_drain(std::move(*ctx));
  // Also the answer when every file was already waiting, or the list was empty.
  return true;
}

}  // namespace zorv::media_sync
