#pragma once
// Media brought into a chat scope from the network: the naming rule of downloaded bytes
// (download_file_name, also of the pasted-address download in media_tools/image_download) and
// the copy of a medium of the maker's media service (import_media_asset).
// No state; any thread. Failures throw AppError.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "types/registry.hpp"

namespace zorv::media_import {

// The extension a content type gives ("image/jpeg; q=1" -> "jpg"): the value up to its first
// ';', trimmed, ASCII lower-cased, looked up among jpeg, jpg, png, gif, webp and avif.
std::optional<std::string> content_type_extension(std::string_view content_type);

// True when a Content-Type value holds only visible ASCII (0x20 to 0x7E) and tabs.
bool usable_content_type(std::string_view value);

// The stored name of downloaded bytes: the hint sanitised when that leaves something, else the
// URL's last path segment (query and fragment cut) sanitised, else "download-" and 8 hex digits
// of a fresh UUID; then the content type's extension appended when the name has none. Never
// empty, never fails. Sanitising: every character other than an ASCII letter or digit, '_', '-'
// or '.' becomes one '-', then '-' and '.' are stripped from both ends; case is kept.
std::string download_file_name(std::string_view url, std::optional<std::string_view> hint,
                               std::optional<std::string_view> content_type);

// ---------------------------------------------------------------------------------------------
// A medium of the maker's media service copied once into a project's image folder, named after
// its media id. Lock order: media_import_lock, the account-scoped write, the registry ownership
// lock; none is held across the request.

// The largest medium imported: a body of exactly this many bytes is still accepted.
inline constexpr std::uint64_t kImportMaxBytes = 536870912;
inline constexpr std::chrono::milliseconds kImportTimeout{120000};

// The exact bytes the caller expects: `size` 1 to kImportMaxBytes, `sha256` 64 hex digits of
// either case (tested by verify_media_import_bytes, not by the reader).
struct MediaImportIntegrity {
  std::uint64_t size = 0;
  std::string sha256;
};

// The reader: an object holding "size" and "sha256" (a string) once each, other keys ignored,
// or an array of exactly those two values; any other shape is the error naming
// "struct MediaImportIntegrity".
std::optional<MediaImportIntegrity> read_media_import_integrity(const nlohmann::json& value,
                                                                std::string* error);

// Serialises looking for an earlier import and writing the file, across all imports.
std::mutex& media_import_lock();

// The project read again: in the active organisation, with the snapshot's created_at and
// org_id; otherwise Client 409 "The project changed while the media import was in flight.".
void require_media_import_project(const types::Project& snapshot);

// The earlier import of `media_id` in the project's image folder: a regular file whose stem is
// the media id; with integrity, checked against it first.
std::optional<std::string> existing_imported_media_asset(
    std::string_view project_id, std::string_view media_id,
    const std::optional<MediaImportIntegrity>& integrity);

// existing_imported_media_asset under the three locks, the project checked first.
std::optional<std::string> existing_imported_media_for_account(
    const types::Project& snapshot, std::string_view media_id, std::uint64_t generation,
    const std::optional<MediaImportIntegrity>& integrity);

// Client 400 "Invalid recovered file integrity." for an integrity out of range, Client 409
// "The recovered file does not match its verified bytes." for other bytes.
void verify_media_import_bytes(std::string_view bytes,
                               const std::optional<MediaImportIntegrity>& integrity);

// The media id, '.' and the extension of download_file_name(url, hint, content type), or the
// media id alone when that name has none.
std::string imported_media_file_name(std::string_view media_id, std::string_view url,
                                     std::optional<std::string_view> hint,
                                     std::optional<std::string_view> content_type);

// Stores the downloaded bytes under the three locks (an earlier import found meanwhile wins)
// and, for a project of an organisation, queues its upload after they are released.
std::string save_imported_media_for_account(const types::Project& snapshot,
                                            std::string_view media_id, std::string_view file_name,
                                            std::string_view bytes, std::uint64_t generation,
                                            const std::optional<MediaImportIntegrity>& integrity);

struct MediaImportRequest {
  std::string workspace_id;
  std::string media_id;
  std::optional<std::string> file_name;
  std::optional<std::uint64_t> expected_account_generation;
  std::optional<std::string> expected_project_created_at;
  std::optional<MediaImportIntegrity> expected_integrity;
};

// The command: the project snapshot under the write and the registry lock, the earlier import,
// else the download from "{base}/media/{id}" with the session's bearer token (redirects only to
// the same origin, body capped at kImportMaxBytes) and the save. Answers the stored path.
std::string import_media_asset(const MediaImportRequest& request);

}  // namespace zorv::media_import
