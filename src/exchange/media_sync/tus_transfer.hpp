#pragma once
// zorv::media_sync tus_transfer: the byte transfer of one tus 1.0.0 upload that already exists
// on the media service (2 MiB PATCHes in strict order, each acknowledgement checked against the
// expected offset, a progress event per accepted piece, the whole-file digest checked before
// the last piece leaves), and the two error rules every upload shares: the form of a tus
// request's HTTP failure and which upload errors are terminal.
//
// Failure: AppError as documented per function; nothing local changes. Threads: the caller's;
// a transfer borrows its context, client and file and takes no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "net/http.hpp"

namespace zorv::media_sync {

class MediaSyncContext;

inline constexpr std::size_t kTusPiece = 2097152;
inline constexpr std::string_view kTusVersion = "1.0.0";
inline constexpr std::string_view kSourceChanged = "media source changed while upload was in progress";

// An open file read through the context's phase: every seek and read is one phase step, so an
// account or workspace change abandons the upload at the step it has reached.
class UploadFile {
 public:
  explicit UploadFile(Fd fd) : fd_(std::move(fd)) {}
  // Io on failure.
  [[nodiscard]] std::expected<std::uint64_t, AppError> size(MediaSyncContext& ctx) const;
  [[nodiscard]] std::expected<void, AppError> seek(MediaSyncContext& ctx, std::uint64_t offset);
  // Exactly out.size() bytes; a file that ends first is an Io error (UnexpectedEof).
  [[nodiscard]] std::expected<void, AppError> read_exact(MediaSyncContext& ctx,
                                                         std::span<std::uint8_t> out);

 private:
  Fd fd_;
};

// AppError for a tus request answered with `status`: RateLimited for 429, Server for 500-599,
// otherwise Client(status, "tus <op> HTTP <status> <reason phrase>").
AppError upload_http_error(std::string_view op, int status);
// Terminal errors are quarantined by the drain; every other error waits for a later drain.
bool is_terminal_upload_error(const AppError& error);

// A header value that counts as present: every byte printable ASCII or tab.
std::optional<std::string_view> printable_header(const http::Headers& headers,
                                                 std::string_view name);
// An "upload-offset" value: trimmed, an optional "+", decimal digits, no overflow.
std::optional<std::uint64_t> parse_upload_offset(std::optional<std::string_view> value);

// `path` ("/upload/v2", "/media/x") after the context's server base URL (its trailing "/"
// characters dropped, so that a base written with one does not double it).
std::string service_url(const MediaSyncContext& ctx, std::string_view path);
// The bearer header of the context's session, marked sensitive.
http::Header bearer_header(const MediaSyncContext& ctx);
// The "media-upload" event with its seven keys.
void emit_upload_event(std::string_view state, const std::optional<std::string>& scope,
                       std::string_view file, std::optional<std::uint64_t> uploaded,
                       std::optional<std::uint64_t> total, const std::optional<std::string>& media_id,
                       const std::optional<std::string>& error);

// Sends bytes [start, total) of `file` to "/upload/<tus id>". With `expected`, the whole file
// (the prefix below `start` read again only for it) must hash to it before the last piece is
// sent, else Config kSourceChanged. `reached`, when given, is set to the offset of the piece
// that failed (the last acknowledged offset).
[[nodiscard]] std::expected<void, AppError> patch_file_chunks(
    const std::optional<std::string>& scope, std::string_view tus_id, std::string_view file_name,
    std::uint64_t total, std::uint64_t start, const std::optional<hash::Digest256>& expected,
    MediaSyncContext& ctx, const http::Client& client, UploadFile& file,
    std::uint64_t* reached = nullptr);

}  // namespace zorv::media_sync
