/*
 * Downloads media into scratch files and moves them to the cache or a project while account and
 * workspace still hold. A download runs from request through status, scratch file and body pieces
 * to fsync; its waiting steps go through await_phase, so a moved account ends it and the partial
 * file is removed. Hydration has two halves: fetch_original reads the pending marker and
 * downloads, commit_original checks ownership and marker again before it places the file. A cached
 * file has a record of its media id, written after the bytes.
 */
#include "media_sync/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/attachments.hpp"
#include "media_sync/context.hpp"
#include "media_sync/queue.hpp"
#include "media_sync/tus_transfer.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"
#include "net/percent_encode.hpp"
#include "registry/hydration.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "workspace_binding/workspace_binding.hpp"

namespace zorv::media_sync {

namespace {

auto download_log() { return log::logger("media_sync"); }

// The order matters: it is the position of each value in an array payload, and asset_from_values
// reads its results by the same index. Index 3 is the one from_json may fill from "project_id"
// instead.
constexpr std::array<std::string_view, 6> kAssetKeys = {
    "id", "filename", "status", "scope", "scope_owner_created_at", "scope_workspace_incarnation"};

AppError bad_payload(std::string_view what) {
  return AppError::json("invalid media payload: " + std::string(what));
}

// A required text, or an optional one (null and absent read as none).
std::expected<std::optional<std::string>, AppError> text_value(const nlohmann::json* v,
                                                               std::string_view key,
                                                               bool required) {
  // Only absent and null count as missing; an empty string passes even where the value is
  // required. A number or boolean is an error and is not turned into text.
  if (v == nullptr || v->is_null()) {
    if (required) return std::unexpected(bad_payload("missing " + std::string(key)));
    return std::optional<std::string>();
  }
  if (!v->is_string()) return std::unexpected(bad_payload(std::string(key) + " is not a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<MediaAsset, AppError> asset_from_values(
    const std::array<const nlohmann::json*, 6>& values) {
  std::array<std::optional<std::string>, 6> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // i < 2 makes id and filename required, which is why out[0] and out[1] can be dereferenced
    // below without a check.
    auto t = text_value(values[i], kAssetKeys[i], i < 2);
    if (!t) return std::unexpected(std::move(t.error()));
    out[i] = std::move(*t);
  }
  MediaAsset a;
  a.id = std::move(*out[0]);
  a.filename = std::move(*out[1]);
  a.status = out[2].value_or("");
  a.scope = std::move(out[3]);
  a.scope_owner_created_at = std::move(out[4]);
  a.scope_workspace_incarnation = std::move(out[5]);
  return a;
}

std::string id_record_name(std::string_view name) {
  return hash::sha256_hex(text::from_utf8_lossy(name));
}

// Waits for the next body piece until the phase ends (its end cancels the transfer as well).
std::expected<http::BodyChunk, http::HttpError> next_piece(http::Response& resp,
                                                           const CancelToken& token) {
  // Waits in slices of one second. A Timeout chunk only means that the slice ran out, so the token
  // is checked and the wait goes on; a phase that ends while the server is silent is thus noticed
  // within about a second.
  for (;;) {
    auto c = resp.next_chunk(std::chrono::seconds(1));
    if (!c || c->kind != http::BodyChunk::Kind::Timeout) return c;
    if (token.is_cancelled()) {
      return std::unexpected(http::HttpError{http::HttpErrorKind::Cancelled, "cancelled"});
    }
  }
}

Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only a part: if 4 of 10 bytes went out, the next turn offers the remaining 6.
    // EINTR means nothing was written, so the same bytes are offered again.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// ---- the payload ----------------------------------------------------------------------------

std::expected<MediaAsset, AppError> MediaAsset::from_json(const nlohmann::json& j) {
  std::array<const nlohmann::json*, 6> values{};
  if (j.is_object()) {
    const bool has_scope = j.contains("scope");
    const bool has_project = j.contains("project_id");
    // Presence counts, not content: both keys together are refused even when one of them is null.
    if (has_scope && has_project) return std::unexpected(bad_payload("both scope and project_id"));
    for (std::size_t i = 0; i < kAssetKeys.size(); ++i) {
      std::string_view key = kAssetKeys[i];
      if (i == 3 && has_project) key = "project_id";
      auto it = j.find(key);
      if (it != j.end()) values[i] = &*it;
    }
    return asset_from_values(values);
  }
  if (j.is_array()) {
    if (j.size() < 2 || j.size() > 6) {
      return std::unexpected(bad_payload("an array of " + std::to_string(j.size()) + " values"));
    }
    // A short array leaves the tail null: ["a1", "b.jpg"] gives an id and a filename, an empty
    // status and no scope.
    for (std::size_t i = 0; i < j.size(); ++i) values[i] = &j[i];
    return asset_from_values(values);
  }
  return std::unexpected(bad_payload("neither an object nor an array"));
}

std::optional<std::string> MediaAsset::owning_project(std::string_view workspace_id) const {
  if (!scope) return std::nullopt;
  const std::string_view s = text::trim(*scope);
  if (s.empty() || s.find(':') != std::string_view::npos) return std::nullopt;
  // The project must be listed in this workspace; the id of a project that belongs to another one
  // gives nothing.
  for (auto& id : registry::project_ids_in_org(workspace_id)) {
    if (id == s) return std::move(id);
  }
  return std::nullopt;
}

namespace {

enum class BindingLock : std::uint8_t { Take, Held };

// Tells whether the owner the asset was made for is the one that exists here now, and not a later
// one under the same id. false is a settled answer; an error means that the question could not be
// answered.
std::expected<bool, AppError> scope_current(const MediaAsset& a, const MediaSyncContext& ctx,
                                            std::string_view workspace_id, BindingLock lock) {
  const std::string_view s = a.scope ? text::trim(*a.scope) : std::string_view();
  // No scope means no owner, so an asset that still carries an owner's creation time is not
  // current.
  if (s.empty()) return !a.scope_owner_created_at.has_value();
  if (!a.scope_owner_created_at) return false;
  // An incarnation is accepted only when the scope is the workspace itself; a project or client
  // scope that carries one is not current.
  if (a.scope_workspace_incarnation && s != workspace_id) return false;
  auto created = queued_scope_owner_created_at(s, workspace_id);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*created) return false;
  // Without an incarnation the creation times alone decide, compared for exact equality.
  if (!a.scope_workspace_incarnation) return **created == *a.scope_owner_created_at;
  const workspace_binding::SyncConfigView view{ctx.config().base_url, ctx.generation()};
  // Held picks the variant for a caller that already has the binding lock, Take the one for a
  // caller that does not; the two public methods differ only in this.
  auto identity = lock == BindingLock::Held
                      ? workspace_binding::for_owner_locked(view, workspace_id, **created)
                      : workspace_binding::for_owner(view, workspace_id, **created);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return false;
  // Either creation time of the owner will do, the canonical one from the binding or the local
  // one, but the storage incarnation has to match in both cases.
  const bool owner = (*identity)->canonical_created_at == *a.scope_owner_created_at ||
                     **created == *a.scope_owner_created_at;
  return owner && (*identity)->storage_incarnation == *a.scope_workspace_incarnation;
}

}  // namespace

std::expected<bool, AppError> MediaAsset::scope_is_current(const MediaSyncContext& ctx,
                                                           std::string_view workspace_id) const {
  return scope_current(*this, ctx, workspace_id, BindingLock::Take);
}

std::expected<bool, AppError> MediaAsset::scope_is_current_locked(
    const MediaSyncContext& ctx, std::string_view workspace_id) const {
  return scope_current(*this, ctx, workspace_id, BindingLock::Held);
}

// ---- names ----------------------------------------------------------------------------------

std::optional<std::string> peer_filename(std::string_view name) {
  // An accepted name becomes a file name in the cache or a project. kMediaIdsDir is refused below
  // because the id records live in a folder of that name beside the cached files, and a file
  // cannot share it.
  if (fsutil::is_path_shaped(name)) {
    download_log()->warn("media_sync: refusing peer filename {} (not a plain name)",
                         text::debug_quote(name));
    return std::nullopt;
  }
  // A name the cache, a project or a rename cannot take would fail its change on every pull.
  if (!fsutil::safe_segment(name) || name.size() > kMaxPeerNameBytes || name == kMediaIdsDir) {
    download_log()->warn("media_sync: refusing peer filename {} (not a plain name)",
                         text::debug_quote(name));
    return std::nullopt;
  }
  return std::string(name);
}

// ---- the scratch file -----------------------------------------------------------------------

ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept {
  if (this != &o) {
    // The file held so far goes to a local that unlinks it at the end of this block, so assigning
    // over a live scratch file leaves nothing behind.
    ScratchFile gone(std::move(*this));
    path_ = std::exchange(o.path_, {});
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  // After commit_scratch has renamed the file away, nothing is left under this name; unlink then
  // fails and its result is ignored.
  if (!path_.empty()) ::unlink(path_.c_str());
}

// The open scratch file while a body streams in; the file goes with it unless finished.
class ScratchWriter {
 public:
  static std::expected<ScratchWriter, AppError> create(const fs::path& dir) {
    // O_EXCL makes a taken name fail with EEXIST, and only that error draws a new name, up to 16
    // times. Any other error ends the attempts at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path p = dir / (std::string(kScratchFilePrefix) + ids::random_alnum(6));
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return ScratchWriter(ScratchFile(std::move(p), 0), Fd(fd));
      if (errno != EEXIST) return std::unexpected(AppError::from_errno(errno));
    }
    return std::unexpected(AppError::from_errno(EEXIST));
  }
  int fd() const { return fd_.get(); }
  void add(std::uint64_t n) { file_.bytes_ += n; }
  // Callable only on an rvalue, since the writer is spent afterwards: the descriptor closes first,
  // then the file passes to the caller.
  ScratchFile finish() && {
    fd_.reset();
    return std::move(file_);
  }

 private:
  ScratchWriter(ScratchFile file, Fd fd) : file_(std::move(file)), fd_(std::move(fd)) {}
  ScratchFile file_;  // declared first: the descriptor closes before the file is removed
  Fd fd_;
};

// ---- the download ---------------------------------------------------------------------------

std::expected<std::optional<ScratchFile>, AppError> download_media_to_scratch_for_pull(
    MediaSyncContext& ctx, const http::Client& given, std::string_view media_id,
    const fs::path& scratch_dir) {
  // The request carries the session token, so redirects to another origin are off whatever client
  // was given. A client that already has them off is used directly.
  std::optional<http::Client> own;
  if (given.options().cross_origin_redirects) {
    http::ClientOptions opts = given.options();
    opts.cross_origin_redirects = false;
    try {
      own.emplace(std::move(opts));
    } catch (const std::exception& e) {
      return std::unexpected(AppError::config(e.what()));
    }
  }
  const http::Client& client = own ? *own : given;

  http::Request req;
  // Both values are percent-encoded, so an id such as "a/b" stays one path segment, "a%2Fb", and
  // cannot change the route.
  req.url = service_url(ctx, "/media/" + url::percent_encode_component(media_id)) +
            "?workspace_id=" + url::percent_encode_component(ctx.workspace_id());
  req.headers = {bearer_header(ctx)};
  // The transfer outlives each phase step: every step's end of phase cancels it.
  CancelSource transfer;
  // The response is still read after this phase has ended, so send gets the token of transfer and
  // not that of the phase. The callback passes a cancellation on, and each later receiving phase
  // registers its own.
  auto sent = ctx.await_phase<std::expected<http::Response, http::HttpError>>(
      [&client, &transfer, r = std::move(req)](const CancelToken& phase) mutable {
        auto reg = phase.on_cancel([&transfer] { transfer.cancel(); });
        return client.send(std::move(r), transfer.token());
      });
  // Failure has two layers: the outer one is the phase (account, workspace or shutdown) and passes
  // unchanged, the inner one is the HTTP exchange and becomes a network error.
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) return std::unexpected(AppError::network("media download: " + sent->error().text));
  http::Response resp = std::move(**sent);
  const int status = resp.status();
  // These three give an empty success, which a pull can tell from an error;
  // download_media_to_scratch turns it into kDownloadRejected. Another status outside 200 to 299,
  // such as 404 or 503, is an error.
  if (status == 400 || status == 410 || status == 422) return std::optional<ScratchFile>();
  if (status < 200 || status > 299) {
    std::string_view phrase = http::reason_phrase(status);
    if (phrase.empty()) phrase = "<unknown status code>";
    return std::unexpected(AppError::config("media download HTTP " + std::to_string(status) + " " +
                                            std::string(phrase)));
  }

  std::optional<ScratchWriter> writer;
  {
    // The lease covers only the making of the file and ends with this block, because each phase in
    // the loop takes leases of its own and no account write may be held while a step waits.
    auto write = ctx.lease();
    if (!write) return std::unexpected(std::move(write.error()));
    auto made = ScratchWriter::create(scratch_dir);
    if (!made) return std::unexpected(std::move(made.error()));
    writer.emplace(std::move(*made));
  }
  // From here every early return drops the writer, which removes the scratch file.
  for (;;) {
    // Receiving and writing are separate phases, so a moved account is noticed between pieces. A
    // body of 3 pieces takes 7 phases: 4 to receive, counting the end, and 3 to write.
    auto piece = ctx.await_phase<std::expected<http::BodyChunk, http::HttpError>>(
        [&resp, &transfer](const CancelToken& phase) {
          auto reg = phase.on_cancel([&transfer] { transfer.cancel(); });
          return next_piece(resp, phase);
        });
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return std::unexpected(AppError::network("media body: " + piece->error().text));
    if ((*piece)->kind == http::BodyChunk::Kind::End) break;
    const std::string data = std::move((*piece)->data);
    const int fd = writer->fd();
    // The step borrows data and the descriptor, which works because await_phase blocks until the
    // step has returned.
    auto wrote = ctx.await_phase<Status>(
        [fd, &data](const CancelToken&) { return write_all_fd(fd, data); });
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    if (!*wrote) return std::unexpected(std::move(wrote->error()));
    writer->add(data.size());
  }
  const int fd = writer->fd();
  // Flushed before the file counts as finished, so that a later rename does not give the final
  // name to bytes that are not yet on disk.
  auto flushed = ctx.await_phase<Status>([fd](const CancelToken&) -> Status {
    if (::fsync(fd) != 0) return std::unexpected(AppError::from_errno(errno));
    return {};
  });
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  if (!*flushed) return std::unexpected(std::move(flushed->error()));
  return std::optional<ScratchFile>(std::move(*writer).finish());
}

std::expected<ScratchFile, AppError> download_media_to_scratch(MediaSyncContext& ctx,
                                                               const http::Client& client,
                                                               std::string_view media_id,
                                                               const fs::path& scratch_dir) {
  auto r = download_media_to_scratch_for_pull(ctx, client, media_id, scratch_dir);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(AppError::config(std::string(kDownloadRejected)));
  return std::move(**r);
}

std::expected<void, AppError> check_download_claim(const ScratchFile& scratch,
                                                  std::string_view name) {
  // Has to run before the commit: it reads the finished scratch file, so a content that does not
  // fit the name leaves the destination untouched.
  if (attachments::content_matches_name(name, scratch.path())) return {};
  return std::unexpected(
      AppError::config(fmt::format(fmt::runtime(kNotWhatItClaims), text::debug_quote(name))));
}

std::expected<void, AppError> commit_scratch(const fs::path& scratch, const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return std::unexpected(AppError::config("media destination has no parent"));
  if (auto made = fsutil::create_dir_all(parent); !made) return made;
  if (fsutil::rename_durable(scratch, destination)) return {};
  // Renamed but a folder flush failed: the bytes are in place all the same.
  struct stat st;
  // ENOENT on the scratch name shows that the rename took place, and then there is no source left
  // to copy either.
  if (::lstat(scratch.c_str(), &st) != 0 && errno == ENOENT) return {};
  // The rename did not happen, as between two file systems. The copy leaves the scratch file where
  // it is, for its owner to remove.
  return fsutil::copy_atomic(scratch, destination);
}

std::expected<void, AppError> commit_to_cache(const fs::path& scratch, const fs::path& cached,
                                              std::string_view media_id) {
  // The order matters: old record away, new bytes in, new record last. A stop in between leaves a
  // file without a record, which cache_matches_media_id answers with false, instead of new bytes
  // under the old id.
  clear_cache_media_id(cached);
  if (auto ok = commit_scratch(scratch, cached); !ok) return ok;
  return record_cache_media_id(cached, media_id);
}

// ---- media-id records -----------------------------------------------------------------------

std::expected<fs::path, AppError> cache_media_id_path(const fs::path& cached) {
  const fs::path parent = cached.parent_path();
  if (parent.empty()) {
    return std::unexpected(AppError::config("media cache destination has no parent"));
  }
  const fs::path name = cached.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(AppError::config("media cache destination has no filename"));
  }
  return media_id_record_in(parent, name);
}

fs::path media_id_record_in(const fs::path& dir, const fs::path& name) {
  // The record is found by the hash of the file's name alone and says nothing about its bytes, so
  // code that replaces a cached file has to clear or rewrite the record too.
  return dir / kMediaIdsDir / id_record_name(name.native());
}

std::expected<void, AppError> record_cache_media_id(const fs::path& cached,
                                                    std::string_view media_id) {
  auto p = cache_media_id_path(cached);
  if (!p) return std::unexpected(std::move(p.error()));
  if (auto made = fsutil::create_dir_all(p->parent_path()); !made) return made;
  return fsutil::write_atomic(*p, media_id);
}

void clear_cache_media_id(const fs::path& cached) noexcept {
  try {
    // Best effort: a path that cannot be formed or a failed unlink is ignored, and exceptions stop
    // here because one leaving a noexcept function ends the process.
    if (auto p = cache_media_id_path(cached)) ::unlink(p->c_str());
  } catch (...) {
  }
}

bool cache_matches_media_id(const fs::path& cached, std::string_view media_id) noexcept {
  try {
    struct stat st;
    // An empty or missing file does not match, whatever its record says.
    if (::stat(cached.c_str(), &st) != 0 || st.st_size <= 0) return false;
    auto p = cache_media_id_path(cached);
    if (!p) return false;
    std::ifstream in(*p, std::ios::binary);
    if (!in) return false;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || !text::is_valid_utf8(text)) return false;
    return text::trim(text) == media_id;
  } catch (...) {
    return false;
  }
}

// ---- hydration ------------------------------------------------------------------------------

std::expected<FetchedOriginal, AppError> fetch_original(std::string_view project_id,
                                                        std::string_view filename,
                                                        std::uint64_t expected_generation,
                                                        std::string_view expected_org_id) {
  if (auto ok = fsutil::safe_segment(project_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = fsutil::safe_segment(filename); !ok) return std::unexpected(std::move(ok.error()));
  auto captured = MediaSyncContext::capture(expected_generation, expected_org_id);
  if (!captured) return std::unexpected(std::move(captured.error()));
  if (!*captured) return std::unexpected(AppError::config(std::string(kNotConnected)));
  MediaSyncContext& ctx = **captured;

  registry::HydrationMarker marker;
  fs::path destination;
  fs::path thumb;
  {
    // Project, marker and paths are looked up under one lease that ends with the block, since the
    // download can take long and must not hold an account write.
    auto write = ctx.lease();
    if (!write) return std::unexpected(std::move(write.error()));
    try {
      (void)registry::require_project_in_active_org(project_id);
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
    auto markers = registry::load_hydration_markers(project_id);
    auto it = markers.find(std::string(filename));
    if (it == markers.end()) {
      return std::unexpected(
          AppError::client(404, "No pending download for " + text::debug_quote(filename)));
    }
    // Copied, because the pending entry may change during the download; commit_original later
    // hands this media id over for the comparison.
    marker = it->second;
    const fs::path project_dir = ctx.data_root() / "projects" / std::string(project_id);
    destination = project_dir / "images" / std::string(filename);
    thumb = registry::hydration_thumb_path(project_dir, filename);
  }

  std::optional<http::Client> client;
  try {
    http::ClientOptions opts;
    opts.total_timeout = std::chrono::seconds(120);
    opts.cross_origin_redirects = false;
    client.emplace(std::move(opts));
  } catch (const std::exception& e) {
    return std::unexpected(AppError::config(e.what()));
  }
  auto scratch = download_media_to_scratch(ctx, *client, marker.media_id, ctx.scratch());
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  if (auto fits = check_download_claim(*scratch, filename); !fits)
    return std::unexpected(std::move(fits.error()));
  // The context travels with the scratch file because the file lies in the context's scratch
  // folder, which is deleted when the context goes. ctx refers to a moved-from object after this.
  return FetchedOriginal{std::move(**captured), std::string(project_id), std::string(filename),
                         std::string(expected_org_id), std::move(marker.media_id),
                         std::move(destination), std::move(thumb), std::move(*scratch)};
}

std::expected<std::string, AppError> commit_original(FetchedOriginal& fetched) {
  // Time has passed since the fetch, so account, workspace, project and marker are checked anew.
  // The account write is taken first, the registry lock second, and both are held to the end.
  auto write = fetched.ctx.lease();
  if (!write) return std::unexpected(std::move(write.error()));
  auto ownership = registry::lock_registry_ownership();
  try {
    const types::Project p = registry::get_project(fetched.project_id);
    // A project that has no organisation, another one, or cannot be loaded gives the same stale()
    // as a moved account.
    if (!p.org_id || *p.org_id != fetched.org_id) return std::unexpected(MediaSyncContext::stale());
  } catch (const AppError&) {
    return std::unexpected(MediaSyncContext::stale());
  }
  try {
    const bool committed = registry::commit_hydration_if_current(
        fetched.project_id, fetched.filename, fetched.media_id, [&] {
          // The callback has no return value for the error, so it throws; the thumbnail is then
          // left alone, as the original is not in place.
          if (auto ok = commit_scratch(fetched.scratch.path(), fetched.destination); !ok)
            throw ok.error();
          // The original is in place: a thumbnail that stays is only a stale picture.
          if (auto gone = fsutil::remove_file_durable(fetched.thumb);
              !gone && gone.error().io_kind() != IoKind::NotFound)
            download_log()->warn("media_sync: placeholder of {} not removed: {}", fetched.filename,
                                 gone.error().message());
        });
    if (!committed) return std::unexpected(AppError::config(std::string(kPendingChanged)));
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  download_log()->info("media_sync: hydrated {} ({} bytes) \u2192 {}", fetched.filename,
                       fetched.scratch.bytes(), fetched.destination.string());
  return text::from_utf8_lossy(fetched.destination.native());
}

std::expected<std::string, AppError> hydrate_media(std::string_view project_id,
                                                   std::string_view filename,
                                                   std::uint64_t expected_generation,
                                                   std::string_view expected_org_id) {
  // Nothing is locked between the halves: the fetch has let go of its lease and the commit takes a
  // new one.
  auto fetched = fetch_original(project_id, filename, expected_generation, expected_org_id);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return commit_original(*fetched);
}

}  // namespace zorv::media_sync
