/*
 * Carries brain documents between the members of a workspace as a doc_add operation plus the
 * file's bytes, tied together by a media id. Going out, a local document is resolved to its owner,
 * turned into an operation without a media id and handed to the media upload;
 * complete_queued_doc_add fills in the id and appends the operation to the outbox. Coming in,
 * ensure_doc_bytes brings the bytes through the media cache into the documents directory, and
 * persist_doc_add_metadata_in records the document type. A media id record kept for each file lets
 * a repeated delivery find its work done.
 */
#include "brain_sync/docs.hpp"

#include "media_sync/upload_intents.hpp"

#include "brain_sync/internal/files.hpp"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brain_sync/feed_writes.hpp"
#include "brain_sync/state.hpp"
#include "clients/doc_ingest.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "media_sync/context.hpp"
#include "media_sync/download.hpp"
#include "media_sync/queuing.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory_audit/memory_audit.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/outbox.hpp"
#include "types/registry.hpp"

namespace zorv::brain_sync {

namespace fs = std::filesystem;

namespace {

std::unexpected<AppError> config_error(std::string_view message) {
  return std::unexpected(AppError::config(std::string(message)));
}

// A file longer than zero bytes (links followed); any failure is false.
bool non_empty_file(const fs::path& path) {
  // A directory or an empty file counts as no document, so a zero-byte leftover is replaced
  // instead of kept.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// An entity that resolves to no workspace matches none. The answer can go stale once the registry
// ownership lock is released, which is why ensure_doc_bytes asks again under every new hold.
bool owner_is(std::string_view entity_id, std::string_view workspace_id) {
  const std::optional<std::string> org = resolve_entity_org(entity_id);
  return org && *org == workspace_id;
}

// One lease of the context and the registry ownership lock, in that order.
struct OwnerHold {
  // Members are destroyed in reverse order, so the registry lock is released before the lease.
  // Swapping the two fields would change that.
  account_boundary::AccountWrite lease;
  registry::RegistryOwnership registry;
};

// Fails without touching the registry lock when the context can give no lease. The caller keeps
// the returned value alive for as long as it relies on an ownership check.
std::expected<OwnerHold, AppError> hold_owner(const media_sync::MediaSyncContext& ctx) {
  auto lease = ctx.lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return OwnerHold{std::move(*lease), registry::lock_registry_ownership()};
}

// Whether the outbox text holds a "brain_op" change of the entity whose payload is `op`.
bool text_holds_op(std::string_view text, std::string_view workspace_id,
                   std::string_view entity_id, const nlohmann::json& op, std::string_view op_id) {
  // The line callback has no way to stop the walk, so after a match the remaining lines return at
  // once.
  bool found = false;
  memory::for_each_jsonl_line(text, [&](std::string_view line) {
    if (found) return;
    // A payload equal to `op` carries its op id, written as it is or with \u escapes; other
    // lines are not worth parsing.
    if (line.find(op_id) == std::string_view::npos && line.find("\\u") == std::string_view::npos)
      return;
    // Parsing without exceptions turns a malformed or half-written line into a discarded value,
    // which is not an object and is skipped.
    const nlohmann::json change = nlohmann::json::parse(line, nullptr, false);
    if (!change.is_object()) return;
    const auto text_is = [&](const char* key, std::string_view want) {
      auto it = change.find(key);
      return it != change.end() && it->is_string() && it->get_ref<const std::string&>() == want;
    };
    if (!text_is("workspace_id", workspace_id) || !text_is("entity_type", kBrainOpEntity) ||
        !text_is("entity_id", entity_id))
      return;
    // The whole payload is compared, not just the op id: a queued operation with the same op_id
    // but no media_id, or another one, does not count as this operation.
    auto payload = change.find("payload");
    found = payload != change.end() && json::json_equal(*payload, op);
  });
  return found;
}

}  // namespace

fs::path docs_dir_in(const fs::path& root, std::string_view entity_id) {
  return memory::client_dir_in(root, entity_id) / std::string(clients::kDocumentsDir);
}

// The leading dot is refused on top of what safe_segment refuses, so a name received from another
// member cannot create a hidden file among the documents.
bool doc_name_is_safe(std::string_view name) {
  return fsutil::safe_segment(name).has_value() && !name.starts_with('.');
}

std::string brain_doc_media_name(std::string_view entity_id, std::string_view file_name) {
  std::string name(kBrainDocPrefix);
  name += entity_id;
  name += "--";
  name += file_name;
  return name;
}

// Splits at the first "--" after the prefix, so a file name may itself contain one: "ab--x--y.pdf"
// gives "ab" and "x--y.pdf". Both parts must be non-empty: for "ab--" the split is at 2 and 2 + 2
// reaches the size 4, so the result is none. The parts are not checked as path segments here; the
// caller does that.
std::optional<std::pair<std::string, std::string>> parse_brain_doc_media_name(
    std::string_view media_name) {
  if (!media_name.starts_with(kBrainDocPrefix)) return std::nullopt;
  const std::string_view rest = media_name.substr(kBrainDocPrefix.size());
  const std::size_t split = rest.find("--");
  if (split == std::string_view::npos || split == 0 || split + 2 >= rest.size())
    return std::nullopt;
  return std::pair(std::string(rest.substr(0, split)), std::string(rest.substr(split + 2)));
}

// Accepts an operation with or without a media id, since complete_queued_doc_add may be given one
// that already carries it. Every decoding or field failure gives the same error; only an unusable
// entity id reports its own.
std::expected<BrainOp, AppError> decode_stable_doc_add(std::string_view entity_id,
                                                      const nlohmann::json& op) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(safe.error());
  auto decoded = json::from_value<BrainOp>(op);
  if (!decoded || !ids::is_uuid(decoded->op_id) || decoded->kind != kDocAdd ||
      !decoded->doc_name || !doc_name_is_safe(*decoded->doc_name))
    return config_error(kInvalidStableOp);
  return std::move(*decoded);
}

// Before the upload the media id is not known yet, so an operation that already names one is
// refused here.
std::expected<void, AppError> validate_queued_doc_add(std::string_view entity_id,
                                                      const nlohmann::json& op) {
  auto decoded = decode_stable_doc_add(entity_id, op);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (decoded->media_id) return config_error(kStableOpHasMediaId);
  return {};
}

std::expected<bool, AppError> brain_op_is_still_queued(const fs::path& root,
                                                       std::string_view workspace_id,
                                                       std::string_view entity_id,
                                                       const BrainOp& op) {
  const nlohmann::json value = json::to_value(op);
  const fs::path dir = root / "activity";
  // Both files are searched because an operation being sent may have left the outbox file. With
  // the outbox read first, a line that moves to the sending file between the two reads is still
  // found.
  for (const std::string_view suffix : {sync::kOutboxSuffix, sync::kSendingSuffix}) {
    auto text = fsutil::read_file_bytes(dir / (std::string(workspace_id) + std::string(suffix)));
    if (!text) {
      // A missing file holds no operations. Any other read error is returned, because answering
      // false would let the caller queue the operation a second time.
      if (text.error().io_kind() == IoKind::NotFound) continue;
      return std::unexpected(std::move(text.error()));
    }
    if (text_holds_op(*text, workspace_id, entity_id, value, op.op_id)) return true;
  }
  return false;
}

// Can be repeated after a failure at any step: the applied mark ends a repeat early, and the
// outbox search covers an append whose mark was never saved. The operation keeps the op_id it was
// prepared with, which is what both tests depend on.
std::expected<void, AppError> complete_queued_doc_add(std::string_view entity_id,
                                                      std::string_view workspace_id,
                                                      const nlohmann::json& op,
                                                      std::string_view media_id,
                                                      std::string_view summary) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  if (auto safe = fsutil::safe_segment(workspace_id); !safe) return safe;
  if (media_id.empty()) return config_error(kEmptyMediaId);
  if (!owner_is(entity_id, workspace_id)) return config_error(kQueuedOwnerMoved);
  auto completed = decode_stable_doc_add(entity_id, op);
  if (!completed) return std::unexpected(std::move(completed.error()));
  // A repeat with the same media id passes. A different one would put two contents under one
  // op_id, so it is refused.
  if (completed->media_id && *completed->media_id != media_id) return config_error(kMediaIdChanged);
  completed->media_id = std::string(media_id);

  const fs::path root = fsutil::data_root();
  {
    // This hold ends before the outbox is read or written, so state_mutex is not kept across that
    // file work.
    std::lock_guard held(state_mutex());
    auto state = reconcile_pending_state_in(root, entity_id);
    if (!state) return std::unexpected(std::move(state.error()));
    if (already_applied(*state, completed->op_id)) return {};
  }
  // A crash after the append and before the mark must not queue the operation twice.
  auto queued = brain_op_is_still_queued(root, workspace_id, entity_id, *completed);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (!*queued) {
    auto appended = sync::try_enqueue(workspace_id, kBrainOpEntity, entity_id, "upsert",
                                      json::to_value(*completed), summary);
    if (!appended) return std::unexpected(std::move(appended.error()));
    // Returning before the mark matters: an operation marked applied without being queued would be
    // skipped by every later attempt and never reach the other members.
    if (!*appended) return config_error(kDocSyncUnavailable);
  }
  std::lock_guard held(state_mutex());
  // The state is read again instead of reusing the first copy, since other operations may have
  // been marked while the mutex was free and saving the old copy would drop their marks.
  auto state = reconcile_pending_state_in(root, entity_id);
  if (!state) return std::unexpected(std::move(state.error()));
  note_applied(*state, completed->op_id);
  return save_state_in(root, entity_id, *state);
}

// The record's location is derived from the document's directory and file name, so a bare file
// name, which has no parent path, is an error.
std::expected<fs::path, AppError> doc_media_id_path(const fs::path& document) {
  const fs::path parent = document.parent_path();
  if (parent.empty()) return config_error("brain document has no parent directory");
  const fs::path name = document.filename();
  if (name.empty() || name == "." || name == "..")
    return config_error("brain document has no filename");
  return media_sync::media_id_record_in(parent, name);
}

// True only when the document has content and its record holds exactly this id, byte for byte. Any
// failure reads as a mismatch, which costs another copy or download but never accepts unknown
// bytes.
bool doc_matches_media_id(const fs::path& document, std::string_view media_id) noexcept {
  try {
    if (!non_empty_file(document)) return false;
    auto record = doc_media_id_path(document);
    if (!record) return false;
    auto bytes = fsutil::read_file_bytes(*record);
    return bytes && *bytes == media_id;
  } catch (const std::exception&) {
    return false;
  }
}

std::expected<void, AppError> install_doc_version(const fs::path& source,
                                                  const fs::path& destination,
                                                  std::string_view media_id) {
  // Without an id, versions cannot be told apart, so any non-empty document already there is kept
  // and only a missing or empty one is filled.
  if (media_id.empty()) {
    if (non_empty_file(destination)) return {};
    return fsutil::copy_atomic(source, destination);
  }
  if (doc_matches_media_id(destination, media_id)) return {};
  auto record = doc_media_id_path(destination);
  if (!record) return std::unexpected(std::move(record.error()));
  // The old version's record goes before the new bytes arrive: a crash between the copy and
  // the new record leaves a document without a record (copied again), never new bytes under
  // the old id.
  if (auto removed = fsutil::remove_file_durable(*record);
      !removed && removed.error().io_kind() != IoKind::NotFound)
    return removed;
  // The record is written last, so doc_matches_media_id can succeed only after the copy has
  // completed.
  if (auto copied = fsutil::copy_atomic(source, destination); !copied) return copied;
  return fsutil::write_atomic(*record, media_id);
}

// Returns true when the document is in place or the operation names no usable document or media
// id, false when the download yields no file, and an error for everything else. Ownership is
// checked before the download, before the cache commit and before the install, because the entity
// can move to another workspace whenever the locks are free.
std::expected<bool, AppError> ensure_doc_bytes(media_sync::MediaSyncContext& ctx,
                                               const http::Client& client,
                                               std::string_view entity_id, const BrainOp& op) {
  if (!op.doc_name || !doc_name_is_safe(*op.doc_name) || !op.media_id || op.media_id->empty())
    return true;
  const std::string& media_id = *op.media_id;
  const fs::path destination = docs_dir_in(ctx.data_root(), entity_id) / *op.doc_name;
  const fs::path cached = ctx.media_cache_dir() / brain_doc_media_name(entity_id, *op.doc_name);
  {
    auto held = hold_owner(ctx);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!owner_is(entity_id, ctx.workspace_id())) return config_error(kDocOwnerMoved);
    // An operation delivered again ends here, without network access.
    if (doc_matches_media_id(destination, media_id)) return true;
  }
  // Bytes cached by an earlier attempt that failed before the install are reused.
  if (!doc_matches_media_id(cached, media_id)) {
    // No lease and no registry lock while the bytes travel.
    auto downloaded =
        media_sync::download_media_to_scratch_for_pull(ctx, client, media_id, ctx.scratch());
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    // No file and no error means the media was rejected. It is logged and reported as false, so
    // the caller can tell it from a failed transfer.
    if (!*downloaded) {
      internal::brain_log()->error("{}: entity {}, document {}, media {}", kDocRejected, entity_id,
                      *op.doc_name, media_id);
      return false;
    }
    auto held = hold_owner(ctx);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!owner_is(entity_id, ctx.workspace_id())) return config_error(kDocOwnerMovedDuringDownload);
    if (auto committed = media_sync::commit_to_cache((*downloaded)->path(), cached, media_id);
        !committed)
      return std::unexpected(std::move(committed.error()));
  }
  // Both paths, cached earlier or just downloaded, meet here with no hold left, since the one
  // around the cache commit ended with its block.
  auto held = hold_owner(ctx);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!owner_is(entity_id, ctx.workspace_id())) return config_error(kDocOwnerMoved);
  if (auto installed = install_doc_version(cached, destination, media_id); !installed)
    return std::unexpected(std::move(installed.error()));
  return true;
}

// Takes no locks itself: the caller already holds what keeps the ownership answer valid. Names
// that are not brain documents, unusable names and entities of another workspace succeed without
// doing anything, so one such item does not fail the caller.
std::expected<void, AppError> deliver_brain_doc_from_cache_already_locked(
    const fs::path& cached, std::string_view media_name, std::string_view workspace_id,
    std::string_view media_id) {
  auto parsed = parse_brain_doc_media_name(media_name);
  if (!parsed) return {};
  const auto& [entity_id, file_name] = *parsed;
  if (!fsutil::safe_segment(entity_id) || !doc_name_is_safe(file_name)) return {};
  if (!owner_is(entity_id, workspace_id)) return {};
  return install_doc_version(cached, docs_dir_in(fsutil::data_root(), entity_id) / file_name,
                             media_id);
}

// The lock spans the read, the change and the save, so two documents of one entity added at once
// cannot lose each other's type. Operations without a usable name or type change nothing and
// succeed.
std::expected<void, AppError> persist_doc_add_metadata_in(const fs::path& root,
                                                          std::string_view entity_id,
                                                          const BrainOp& op) {
  if (op.kind != kDocAdd || !op.doc_name || !doc_name_is_safe(*op.doc_name) || !op.doc_type ||
      op.doc_type->empty())
    return {};
  const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
  std::lock_guard held(*files);
  const fs::path meta = docs_dir_in(root, entity_id) / std::string(clients::kDocMetaFile);
  auto types = load_json_map_fallible<std::string>(meta);
  // An unreadable map stops here; going on with an empty one would replace the types of all other
  // documents.
  if (!types) return std::unexpected(std::move(types.error()));
  auto it = types->find(*op.doc_name);
  // A repeated delivery with the same type leaves the file unwritten.
  if (it != types->end() && it->second == *op.doc_type) return {};
  (*types)[*op.doc_name] = *op.doc_type;
  return save_json_map(meta, *types);
}

namespace {

// Where a document add of the entity goes: its workspace, scope, incarnation and file; none for
// an entity of no workspace or an account that changed.
struct DocAddTarget {
  std::string org;
  std::string scope;
  // The entity's creation time from the registry, passed along so that an entity made again under
  // the same id can be told from this one.
  std::string created_at;
  fs::path file;
};

std::optional<DocAddTarget> doc_add_target(std::uint64_t generation, std::string_view entity_id,
                                           std::string_view file_name) {
  // The write lease stays alive until the function returns, so the account cannot change between
  // reading the registry and building the path. It is taken before the registry lock, the same
  // order as in hold_owner.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::nullopt;
  const registry::RegistryOwnership registry_lock = registry::lock_registry_ownership();
  const types::Registry reg = registry::load_registry();
  DocAddTarget target;
  std::optional<std::string> owner;
  for (const types::Client& c : reg.clients) {
    if (c.id != entity_id) continue;
    owner = c.org_id;
    target.created_at = c.created_at;
    target.scope = fmt::format("client:{}", entity_id);
    break;
  }
  // Talents are searched only when no client has the id. An empty scope marks "not found", as a
  // found entity always sets one.
  if (target.scope.empty()) {
    for (const types::Talent& t : reg.talents) {
      if (t.id != entity_id) continue;
      owner = t.org_id;
      target.created_at = t.created_at;
      target.scope = fmt::format("talent:{}", entity_id);
      break;
    }
  }
  // An entity found without a workspace also ends here: there is nobody to send the document to.
  if (target.scope.empty() || !owner) return std::nullopt;
  target.org = std::move(*owner);
  auto dir = memory::client_dir(entity_id);
  if (!dir) return std::nullopt;
  target.file = *dir / std::string(clients::kDocumentsDir) / std::string(file_name);
  return target;
}

// Each call makes a new op_id, so a retry has to reuse the stored value; calling this again would
// produce a second operation for the same document. The media id is left absent, as
// validate_queued_doc_add requires.
nlohmann::json doc_add_op(std::string_view file_name, std::optional<std::string_view> doc_type) {
  BrainOp op = BrainOp::make(kDocAdd);
  op.doc_name = std::string(file_name);
  if (doc_type) op.doc_type = std::string(*doc_type);
  op.actor = memory_audit::local_actor();
  return json::to_value(op);
}

}  // namespace

// An empty Prepared means there is nothing to sync: an unusable entity id, no owning workspace, or
// no context for the account. Only a thrown AppError or a failure of the upload preparation is
// returned as an error.
std::expected<change_intents::Prepared, AppError> prepare_doc_add(
    std::string_view entity_id, std::string_view file_name,
    std::optional<std::string_view> doc_type) {
  // Read before anything else, so that the target and the context are both tied to the account
  // current at the start of the call.
  const std::uint64_t generation = account_boundary::generation();
  if (!fsutil::safe_segment(entity_id)) return change_intents::Prepared{};
  std::optional<DocAddTarget> target;
  try {
    // The lease and registry lock taken inside are released on return, before the context is
    // captured and the upload prepared.
    target = doc_add_target(generation, entity_id, file_name);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  if (!target) return change_intents::Prepared{};
  auto captured = media_sync::MediaSyncContext::capture(generation, target->org);
  if (!captured || !*captured) return change_intents::Prepared{};
  return media_sync::prepare_brain_doc_upload(
      **captured, target->file, brain_doc_media_name(entity_id, file_name), target->scope,
      target->created_at, entity_id, doc_add_op(file_name, doc_type),
      fmt::format(fmt::runtime(kBrainDocSummary), file_name));
}

// Unlike prepare_doc_add this reports nothing to the caller: a missing target or context ends it
// silently.
void spawn_doc_add(std::string_view entity_id, std::string_view file_name,
                   std::optional<std::string_view> doc_type) noexcept {
  try {
    const std::uint64_t generation = account_boundary::generation();
    const std::optional<DocAddTarget> target = doc_add_target(generation, entity_id, file_name);
    if (!target) return;
    auto captured = media_sync::MediaSyncContext::capture(generation, target->org);
    if (!captured || !*captured) return;
    // The context is moved into the upload, which then owns it, so it must not be used here
    // afterwards.
    media_sync::spawn_brain_doc_upload(std::move(**captured), target->file,
                                       brain_doc_media_name(entity_id, file_name), target->scope,
                                       target->created_at, entity_id,
                                       doc_add_op(file_name, doc_type),
                                       fmt::format(fmt::runtime(kBrainDocSummary), file_name));
  } catch (const std::exception& e) {
    // The document stays local; nothing about it is reported.
    internal::brain_log()->debug("brain_sync: document {} of {} not synced: {}", file_name, entity_id, e.what());
  }
}

}  // namespace zorv::brain_sync
