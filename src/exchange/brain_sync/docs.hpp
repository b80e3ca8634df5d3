#pragma once
// zorv::brain_sync documents: a client's or talent's document as it travels between members, its
// bytes as a media upload named "braindoc--<entity>--<file name>" and its existence as a
// "doc_add" operation that is queued only once the upload has finished; the media-id record
// beside a document that tells which uploaded version it holds; the download and installation
// of a received document; and the type entry of a received add.
//
// Names: a document name must pass the path-segment check and must not begin with "." (such
// names are the folder's side files: ".doc-meta.json", ".doc-ingest.json", ".media-ids").
// Locks: see each function. No lease, registry lock or brain lock is held across a download.
// Threads: any thread; everything blocks on file access or the network.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "brain_sync/brain_op.hpp"
#include "core/error.hpp"
#include "store/change_intents.hpp"

namespace zorv::http {
class Client;
}
namespace zorv::media_sync {
class MediaSyncContext;
}

namespace zorv::brain_sync {

inline constexpr std::string_view kBrainDocPrefix = "braindoc--";
inline constexpr std::string_view kBrainDocSummary = "Brain document {} added";
inline constexpr std::string_view kInvalidStableOp = "queued brain document has an invalid stable op";
inline constexpr std::string_view kStableOpHasMediaId =
    "queued brain document stable op already has a media id";
inline constexpr std::string_view kEmptyMediaId = "brain document media id must not be empty";
inline constexpr std::string_view kQueuedOwnerMoved =
    "queued brain document no longer belongs to its workspace";
inline constexpr std::string_view kMediaIdChanged = "queued brain document media id changed";
inline constexpr std::string_view kDocSyncUnavailable = "brain document sync is currently unavailable";
inline constexpr std::string_view kDocOwnerMoved = "brain document no longer belongs to its workspace";
inline constexpr std::string_view kDocOwnerMovedDuringDownload =
    "Brain document owner changed while it was downloading.";
inline constexpr std::string_view kDocRejected =
    "quarantined brain document op rejected by a definitive media error";

// root/clients/<entity>/documents. No check, no file access.
std::filesystem::path docs_dir_in(const std::filesystem::path& root, std::string_view entity_id);

// The segment check, and no leading ".".
bool doc_name_is_safe(std::string_view name);

// "braindoc--<entity>--<file name>".
std::string brain_doc_media_name(std::string_view entity_id, std::string_view file_name);
// (entity id, file name) of a brain document's media name: the first "--" after the prefix
// ends the entity id; both parts not empty. The file name may hold "--".
std::optional<std::pair<std::string, std::string>> parse_brain_doc_media_name(
    std::string_view media_name);

// Before the document is written into the entity's documents: its upload, with the doc_add that
// follows it, recorded as a change intent (empty where spawn_doc_add would stop silently: an
// entity of no workspace, signed out). The publisher queues it once the file is written; an
// error is the add's own.
[[nodiscard]] std::expected<change_intents::Prepared, AppError> prepare_doc_add(
    std::string_view entity_id, std::string_view file_name,
    std::optional<std::string_view> doc_type);

// Starts syncing a document the client store has just written into the entity's documents
// folder: the entity's workspace and scope read from the registry (under an account write and
// the registry ownership lock, both released before anything else), a media context captured,
// and the upload queued with a "doc_add" operation (no media id) as its completion. Every stop
// is silent; the document then stays local. Never fails.
void spawn_doc_add(std::string_view entity_id, std::string_view file_name,
                   std::optional<std::string_view> doc_type) noexcept;

// A queued operation read back: the entity id's segment error, else Config kInvalidStableOp
// unless it reads as a BrainOp of kind "doc_add" with a UUID op id and a safe document name.
[[nodiscard]] std::expected<BrainOp, AppError> decode_stable_doc_add(std::string_view entity_id,
                                                                    const nlohmann::json& op);
// decode_stable_doc_add, and Config kStableOpHasMediaId when it carries a media id already.
[[nodiscard]] std::expected<void, AppError> validate_queued_doc_add(std::string_view entity_id,
                                                                    const nlohmann::json& op);
// After the upload: the operation with `media_id` queued to the workspace outbox once and marked
// applied. Idempotent: an operation marked applied is done; one still in the outbox or the file
// being sent is only marked. Config texts above; kDocSyncUnavailable without a sync session
// (nothing marked). Called by media sync under its queue lock, a media lease and the registry
// ownership lock; takes state_mutex twice, never across the outbox read or append.
[[nodiscard]] std::expected<void, AppError> complete_queued_doc_add(std::string_view entity_id,
                                                                    std::string_view workspace_id,
                                                                    const nlohmann::json& op,
                                                                    std::string_view media_id,
                                                                    std::string_view summary);
// Whether "<root>/activity/<workspace>.outbox.jsonl" or ".outbox.sending" holds a "brain_op"
// change of the entity whose payload equals `op`. Lines that are blank or not JSON are skipped;
// a missing file is none; another read failure is Io.
[[nodiscard]] std::expected<bool, AppError> brain_op_is_still_queued(
    const std::filesystem::path& root, std::string_view workspace_id, std::string_view entity_id,
    const BrainOp& op);

// "<parent>/.media-ids/<sha256 hex of the file name>" (media sync's record rule). Config "brain
// document has no parent directory" / "brain document has no filename".
[[nodiscard]] std::expected<std::filesystem::path, AppError> doc_media_id_path(
    const std::filesystem::path& document);
// True only for a non-empty file whose record holds exactly `media_id` (no trimming).
bool doc_matches_media_id(const std::filesystem::path& document, std::string_view media_id) noexcept;
// `source` copied over `destination` (copy_atomic) unless it holds that version already, then
// its record written. An empty media id never replaces a non-empty destination and writes no
// record. The old record is removed before the copy, so a record never names other bytes.
[[nodiscard]] std::expected<void, AppError> install_doc_version(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::string_view media_id);

// For a received "doc_add": true once the document holding its media id is in the entity's
// documents folder (or there is nothing to fetch: no safe name, no media id), false when the
// media service refused the medium for good (logged; the operation is then not applied).
// Checks the owner under a lease and the registry ownership lock before and after the download
// (Config kDocOwnerMoved, kDocOwnerMovedDuringDownload); the download holds neither. Other
// download failures are their errors.
[[nodiscard]] std::expected<bool, AppError> ensure_doc_bytes(media_sync::MediaSyncContext& ctx,
                                                             const http::Client& client,
                                                             std::string_view entity_id,
                                                             const BrainOp& op);

// A brain document downloaded into the media cache installed into its entity's documents folder
// at the live data root. Names that are not brain documents, unsafe parts and entities of other
// workspaces: nothing, success. Takes no lock: media sync holds its own and the registry
// ownership lock.
[[nodiscard]] std::expected<void, AppError> deliver_brain_doc_from_cache_already_locked(
    const std::filesystem::path& cached, std::string_view media_name,
    std::string_view workspace_id, std::string_view media_id);

// The type of a received "doc_add" in the documents folder's ".doc-meta.json", written only when
// it is missing or differs. Other kinds, an unsafe name or no type: nothing. Holds the entity's
// brain_file_lock (at any root) for its load-change-save.
[[nodiscard]] std::expected<void, AppError> persist_doc_add_metadata_in(
    const std::filesystem::path& root, std::string_view entity_id, const BrainOp& op);

}  // namespace zorv::brain_sync
