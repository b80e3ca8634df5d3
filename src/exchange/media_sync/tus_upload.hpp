#pragma once
// zorv::media_sync tus_upload: uploads one local file to the media service by tus 1.0.0 and
// answers the media id the service assigns: the file opened and measured, the upload intent id
// and content digest derived (or, for a queued upload, the recorded ones checked against the
// bytes), one create with the scope's metadata and the workspace preconditions, the service's
// acknowledgements checked, the bytes handed to patch_file_chunks and one resume from the
// service's offset after a transient failure. Writes nothing locally.
//
// Failure: AppError (Config for the refusals of this module, Io for the file, Network for a
// request without an answer, the HTTP forms of upload_http_error). Threads: the caller's; one
// upload takes no lock and owns its HTTP client.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "media_sync/tus_transfer.hpp"
#include "workspace_binding/workspace_binding.hpp"

namespace zorv::media_sync {

namespace fs = std::filesystem;

inline constexpr std::string_view kInvalidIntentId = "queued media upload has an invalid intent id";
inline constexpr std::string_view kInvalidDigest = "queued media upload has an invalid persisted digest";
inline constexpr std::chrono::seconds kUploadRequestTimeout{120};

// What an upload announces and is checked against.
struct UploadInput {
  std::string file_name;
  std::string mime;
  std::optional<std::string> scope;
  std::optional<std::string> scope_owner_created_at;
  // A queued upload's recorded intent id (a UUID) and content digest (64 hex digits).
  std::optional<std::string> intent_id;
  std::optional<std::string> content_digest;
  std::optional<workspace_binding::WorkspaceMediaIdentity> identity;
  std::optional<std::string> expected_workspace_incarnation;
};

struct StableIntent {
  std::string intent_id;  // lower-case hyphenated UUID
  hash::Digest256 digest;
};

// The media id, none when the context has no workspace id or the file is empty (nothing sent).
[[nodiscard]] std::expected<std::optional<std::string>, AppError>
upload_file_for_scope_with_context_and_intent(MediaSyncContext& ctx, const fs::path& path,
                                              const UploadInput& in);
[[nodiscard]] std::expected<std::optional<std::string>, AppError>
upload_open_file_for_scope_with_context(MediaSyncContext& ctx, UploadFile file,
                                        const UploadInput& in);

// One read of the file from byte 0 (left at byte 0 afterwards): a queued upload's recorded id
// and digest checked against the bytes, or a direct upload's id derived from the workspace, the
// scope, the owner created-at, the identity, the name, the type, the size and the bytes.
[[nodiscard]] std::expected<StableIntent, AppError> stable_upload_intent(
    MediaSyncContext& ctx, UploadFile& file, std::uint64_t size, const UploadInput& in,
    const std::optional<std::string>& effective_owner_created_at);
// Feeds the field's length (8 bytes, big-endian) and then its bytes.
void hash_intent_field(hash::Sha256& hasher, std::string_view field);
// The offset the service holds for the upload; none for any failure.
std::optional<std::uint64_t> head_upload_offset(MediaSyncContext& ctx, const http::Client& client,
                                                std::string_view tus_id);

// The Upload-Metadata value: "filename", "filetype", and with a non-blank scope "scope" and
// "scope_owner_created_at" (both trimmed), and "scope_workspace_incarnation" with an identity.
std::string upload_metadata(std::string_view file_name, std::string_view mime,
                            const std::optional<std::string>& scope,
                            const std::optional<std::string>& owner_created_at,
                            const std::optional<workspace_binding::WorkspaceMediaIdentity>& identity);
// The tus id of a create's Location (an address, or a reference resolved against the create's
// `create_url`): the last segment of its path, percent-decoded; none when the Location does not
// parse, has no path of its own (empty, or only a query or a fragment), or that segment is
// empty, "." or "..". A query or fragment never counts, whatever "/" it holds.
std::optional<std::string> tus_id_of_location(std::string_view location, std::string_view create_url);

std::string digest_hex(const hash::Digest256& digest);
std::optional<hash::Digest256> parse_digest_hex(std::string_view text);
std::string guess_mime(std::string_view file_name);

}  // namespace zorv::media_sync
