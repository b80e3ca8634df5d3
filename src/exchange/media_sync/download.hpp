#pragma once
// zorv::media_sync download: the payload of a pulled medium and its two checks, the local name
// of a name another device gave, the streamed download of one medium into a scratch file, the
// commit of that file, the per-workspace media cache's media-id records, and the download of a
// placeholder's original on request.
//
// Failure: AppError as documented per function. No failure leaves a partial file at a
// destination: bytes reach one only by renaming a flushed scratch file or by copy_atomic.
// Threads: the caller's; a download borrows its context and client. No account write is held
// while the network or the disk is awaited; the media-id functions take no lock (their callers
// hold the registry ownership lock).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "media_sync/context.hpp"

namespace zorv::http {
class Client;
}

namespace zorv::media_sync {

namespace fs = std::filesystem;

inline constexpr std::string_view kMediaIdsDir = ".media-ids";
inline constexpr std::string_view kScratchFilePrefix = ".dl-";
inline constexpr std::string_view kDownloadRejected =
    "media download was rejected as a malformed or retired asset";
inline constexpr std::string_view kNotConnected =
    "Not connected \u2014 downloading originals needs team sync set up in Settings.";
inline constexpr std::string_view kPendingChanged =
    "The pending original changed while it was downloading.";
// The refusal of a body that is not what its file name claims; the placeholder is the name.
inline constexpr std::string_view kNotWhatItClaims =
    "The download for {} is not the image its name claims (the service sent other bytes); "
    "nothing was placed.";
// Longest file name most file systems take.
inline constexpr std::size_t kMaxPeerNameBytes = 255;

// The payload of a pulled media change.
struct MediaAsset {
  std::string id;
  std::string filename;
  std::string status;
  std::optional<std::string> scope;
  std::optional<std::string> scope_owner_created_at;
  std::optional<std::string> scope_workspace_incarnation;
  bool operator==(const MediaAsset&) const = default;

  // An object ("project_id" accepted for "scope", both keys an error) or an array of two to six
  // values in field order. Json error otherwise.
  static std::expected<MediaAsset, AppError> from_json(const nlohmann::json& j);

  // The local project of the workspace whose id is the trimmed scope; none for an absent,
  // empty or qualified ("client:…") scope.
  std::optional<std::string> owning_project(std::string_view workspace_id) const;
  // Whether the owner (and, for workspace media, the storage incarnation) the asset names is
  // still the local one. Takes an account write and the registry ownership lock for the
  // binding lookup; scope_is_current_locked is for callers that hold both.
  std::expected<bool, AppError> scope_is_current(const MediaSyncContext& ctx,
                                                 std::string_view workspace_id) const;
  std::expected<bool, AppError> scope_is_current_locked(const MediaSyncContext& ctx,
                                                        std::string_view workspace_id) const;
};

// The name as a local file name, or none (logged at warning level) when it is not a plain
// name: path-shaped, refused by safe_segment, longer than kMaxPeerNameBytes, or the cache's
// record folder. Names beginning with a dot stay.
std::optional<std::string> peer_filename(std::string_view name);

// A downloaded body in "<dir>/.dl-XXXXXX" (made new, mode 0600). Removed when the handle goes,
// unless it was moved away (commit_scratch by rename).
class ScratchFile {
 public:
  ScratchFile(ScratchFile&& o) noexcept
      : path_(std::exchange(o.path_, {})), bytes_(std::exchange(o.bytes_, 0)) {}
  ScratchFile& operator=(ScratchFile&& o) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  const fs::path& path() const noexcept { return path_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  friend class ScratchWriter;
  ScratchFile(fs::path path, std::uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {}
  fs::path path_;
  std::uint64_t bytes_ = 0;
};

// GET "<server>/media/<id>?workspace_id=<workspace>" with the bearer token, streamed into a
// scratch file in `scratch_dir`. None when the service answers 400, 410 or 422 (nothing
// written). Errors: Network "media download: …" / "media body: …" (a body short of its length
// included), Config "media download HTTP <status> <phrase>", Io for the scratch file, the
// context's stale error. A client that follows redirects to other origins is replaced by one
// built from its options that does not, so the token never leaves the server.
[[nodiscard]] std::expected<std::optional<ScratchFile>, AppError> download_media_to_scratch_for_pull(
    MediaSyncContext& ctx, const http::Client& client, std::string_view media_id,
    const fs::path& scratch_dir);
// The same with none turned into Config kDownloadRejected.
[[nodiscard]] std::expected<ScratchFile, AppError> download_media_to_scratch(
    MediaSyncContext& ctx, const http::Client& client, std::string_view media_id,
    const fs::path& scratch_dir);

// Whether a downloaded body is what the local name it goes to claims: a name with an image
// extension takes only bytes whose image header reads, the rule the photo commands apply
// (attachments::content_matches_name). Config kNotWhatItClaims (with the name quoted) otherwise;
// the caller drops the scratch file, which removes it.
[[nodiscard]] std::expected<void, AppError> check_download_claim(const ScratchFile& scratch,
                                                                 std::string_view name);

// Moves the scratch file to `destination` (parents made), replacing it; copy_atomic when the
// rename fails.
[[nodiscard]] std::expected<void, AppError> commit_scratch(const fs::path& scratch,
                                                           const fs::path& destination);

// The scratch file committed as the cached file of `media_id` with its record. The old record
// goes first, so that no crash leaves new bytes under an old record (a file without a record is
// downloaded again).
[[nodiscard]] std::expected<void, AppError> commit_to_cache(const fs::path& scratch,
                                                            const fs::path& cached,
                                                            std::string_view media_id);

// The rule of every media-id record: "<dir>/.media-ids/<sha256 hex of the name as UTF-8, invalid
// sequences replaced>" for "<dir>/<name>". No check, no file access.
fs::path media_id_record_in(const fs::path& dir, const fs::path& name);
// media_id_record_in for a cached file; Config when it has no parent or no file name.
[[nodiscard]] std::expected<fs::path, AppError> cache_media_id_path(const fs::path& cached);
[[nodiscard]] std::expected<void, AppError> record_cache_media_id(const fs::path& cached,
                                                                  std::string_view media_id);
// Never fails.
void clear_cache_media_id(const fs::path& cached) noexcept;
// True when the cached file is not empty and its record, trimmed, is `media_id`.
bool cache_matches_media_id(const fs::path& cached, std::string_view media_id) noexcept;

// Downloads the original of the project's placeholder `filename` into "images/<filename>",
// removing its marker and thumbnail. Answers the destination path. It is fetch_original, then
// commit_original.
[[nodiscard]] std::expected<std::string, AppError> hydrate_media(std::string_view project_id,
                                                                 std::string_view filename,
                                                                 std::uint64_t expected_generation,
                                                                 std::string_view expected_org_id);

// A placeholder's original downloaded (and checked against its name) but not yet in the
// project. Dropping it removes the scratch file, then the context's scratch folder.
struct FetchedOriginal {
  MediaSyncContext ctx;
  std::string project_id;
  std::string filename;
  std::string org_id;
  std::string media_id;  // the marker's, at the start of the download
  fs::path destination;  // <project>/images/<filename>
  fs::path thumb;        // the placeholder's thumbnail
  ScratchFile scratch;
};

// hydrate_media's download: the checks, the marker and the body in a scratch file. Every
// refusal of hydrate_media before its commit; nothing in the project changes.
[[nodiscard]] std::expected<FetchedOriginal, AppError> fetch_original(
    std::string_view project_id, std::string_view filename, std::uint64_t expected_generation,
    std::string_view expected_org_id);
// hydrate_media's commit: under a lease and the registry ownership lock, while the project is
// still in the organisation and its marker still names the medium, the scratch file becomes the
// image, then the thumbnail and the marker go. Answers the destination path.
[[nodiscard]] std::expected<std::string, AppError> commit_original(FetchedOriginal& fetched);

}  // namespace zorv::media_sync
