#pragma once
// The asset upload tool (zorv-media upload_asset): an http(s) URL downloaded through the guarded
// public reader and stored in a project's images folder by the same intake as a file dropped on
// the window; and the two steps it shares with other intakes, naming a download and storing it.
//
// Threads: blocking, on the caller's thread (the dispatcher's blocking pool, never the event
// loop). The account-boundary write is held around the argument checks and around the store, and
// never during the download. Failures throw AppError from the handler; the steps answer them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::web {
struct AddressPolicy;
}

namespace zorv::first_party_mcp {

// 200 MiB; the refusal says "200 MB".
inline constexpr std::uint64_t kMaxUploadBytes = 209'715'200;
inline constexpr std::string_view kUploadTooLarge = "Remote file is larger than 200 MB - refused.";

// The stored name of a download: the URL cut at its first "?" or "#", its last "/"-segment
// trimmed and kept as it stands when it has an extension (a "." after its first character);
// otherwise "upload." and the extension of `media_type` (an exact match in a short table), else
// of the kind ("video" mp4, "audio" mp3, anything else png). Pure; never fails.
std::string derive_upload_name(std::string_view url, const std::optional<std::string>& media_type,
                               std::string_view kind);

struct StoredUpload {
  std::string name;  // the stored file's name (it may differ from the requested one)
  std::string path;  // its full path
};

// Stores `bytes` in the project's images folder: kind exactly "image" through
// workspace::save_image, every other kind through a private temporary file (mode 0600, in the
// system's temporary folder) handed to workspace::save_media_file_from_path. The temporary file
// is removed in every case. Errors: Io for the temporary file, the stores' own otherwise.
[[nodiscard]] std::expected<StoredUpload, AppError> intake_upload(std::string_view project_id,
                                                                  std::string_view name,
                                                                  std::string_view bytes,
                                                                  std::string_view kind);

struct DownloadedFile {
  std::string bytes;
  std::optional<std::string> media_type;  // the Content-Type before any ";", trimmed
};

// GET through web::public_get (120 s in all, at most 15 s to connect per hop, no headers):
// Stream "upload download failed: <reader's text>" or "upload download failed (HTTP <status>)"
// for a status of 400 or more; Client 400 kUploadTooLarge for a declared Content-Length above
// `cap` (before any body byte is read) or a body that grows past it. A cancelled token throws
// Cancelled. The policy is web::public_address_policy() unless a test replaced it.
[[nodiscard]] std::expected<DownloadedFile, AppError> download_upload(
    std::string_view url, const CancelToken& cancel = CancelToken::never(),
    std::uint64_t cap = kMaxUploadBytes);

// upload_asset: {"bytes", "path", "projectId", "savedAs", "type"}. Checks `url` and the project
// under an account write of `expected_generation`, downloads with none held, then stores under
// a new write of the same generation (an account change meanwhile stores nothing). Throws
// AppError.
nlohmann::json h_upload_asset(const nlohmann::json& args, std::uint64_t expected_generation,
                              const CancelToken& cancel = CancelToken::never());

// The address policy of every download from an address the model, a service or a pasted link
// gave:
// web::public_address_policy() unless a test replaced it. Any thread.
web::AddressPolicy download_policy();

// Tests only: the address policy of the downloads (nothing: the public one again). Not for
// concurrent use with downloads in flight.
void set_download_policy_for_test(std::optional<web::AddressPolicy> policy);

}  // namespace zorv::first_party_mcp
