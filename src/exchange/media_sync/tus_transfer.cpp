/*
 * Sends an open file to the tus service piece by piece and sorts the errors that can stop it.
 * patch_file_chunks positions the file, reads a piece, sends it as a PATCH and continues only from
 * the offset the service confirms. File calls and requests alike run inside await_phase, so
 * results arrive in two layers, the phase's and the operation's. When a digest is expected, the
 * final piece is sent only if the bytes read from the whole file match it. service_url and
 * bearer_header also serve the asset deletion.
 */
#include "media_sync/tus_transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "media_sync/context.hpp"
#include "media_sync/services.hpp"
#include "net/http_text.hpp"
#include "net/percent_encode.hpp"
#include "store/failpoint.hpp"

namespace zorv::media_sync {

namespace {

constexpr std::string_view kInvalidOffset = "tus patch returned invalid Upload-Offset";

// Searched for as substrings of a Config error's text, so the wording of those messages matters:
// kInvalidOffset above is caught by "invalid Upload-Offset". Rewording a message without its mark
// turns the answer of is_terminal_upload_error from true to false.
constexpr std::string_view kTerminalMarks[] = {
    "missing X-Zorv-",
    "invalid X-Zorv-",
    "missing Location",
    "invalid Upload-Offset",
    "changed while upload",
    "invalid intent id",
    "invalid persisted digest",
    "queued brain document has an invalid stable op",
    "queued brain document stable op already has a media id",
    "queued brain document media id changed",
    // Queued for a server this device no longer talks to: waiting would hold the workspace's
    // whole queue behind it for good.
    "pending workspace upload belongs to another server origin",
};

bool terminal_client_status(std::uint16_t s) {
  // Successes and redirects reach this point because upload_http_error builds a Client error from
  // them too, for example from a 200 where a patch must answer 204. Statuses such as 401, 403 and
  // 404 are not terminal.
  if (s >= 200 && s <= 399) return true;
  switch (s) {
    case 400: case 405: case 409: case 410: case 413: case 415: case 422: return true;
    default: return false;
  }
}

}  // namespace

// ---- the file -------------------------------------------------------------------------------

std::expected<std::uint64_t, AppError> UploadFile::size(MediaSyncContext& ctx) const {
  const int fd = fd_.get();
  auto r = ctx.await_phase<std::expected<std::uint64_t, AppError>>(
      [fd](const CancelToken&) -> std::expected<std::uint64_t, AppError> {
        struct stat st;
        // Measures the open descriptor, so a different file put under the same name later does not
        // change the answer.
        if (::fstat(fd, &st) != 0) return std::unexpected(AppError::from_errno(errno));
        return static_cast<std::uint64_t>(st.st_size);
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return *r;
}

std::expected<void, AppError> UploadFile::seek(MediaSyncContext& ctx, std::uint64_t offset) {
  const int fd = fd_.get();
  auto r = ctx.await_phase<std::expected<void, AppError>>(
      [fd, offset](const CancelToken&) -> std::expected<void, AppError> {
        // An offset beyond the off_t range is refused before the cast, which could not represent
        // it.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
            ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
          return std::unexpected(AppError::from_errno(errno ? errno : EINVAL));
        }
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return *r;
}

std::expected<void, AppError> UploadFile::read_exact(MediaSyncContext& ctx,
                                                     std::span<std::uint8_t> out) {
  const int fd = fd_.get();
  auto r = ctx.await_phase<std::expected<void, AppError>>(
      [fd, out](const CancelToken&) -> std::expected<void, AppError> {
        std::size_t got = 0;
        // read may deliver fewer bytes than asked for, so the loop continues at the fill point
        // until the span is full. A call interrupted by a signal is simply repeated.
        while (got < out.size()) {
          const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
          if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::from_errno(errno));
          }
          // The file ended before the span was full. This is an error, so a caller never goes on
          // with a partly filled buffer.
          if (n == 0) return std::unexpected(AppError::io(IoKind::UnexpectedEof, "failed to fill whole buffer"));
          got += static_cast<std::size_t>(n);
        }
        return {};
      });
  if (!r) return std::unexpected(std::move(r.error()));
  return *r;
}

// ---- error rules ----------------------------------------------------------------------------

AppError upload_http_error(std::string_view op, int status) {
  // 429 and the 5xx range get error kinds of their own, which is_terminal_upload_error does not
  // treat as final. Every other status becomes a Client error and is judged by its number.
  if (status == 429) return AppError(app_error::RateLimited{std::nullopt});
  const auto code = static_cast<std::uint16_t>(status);
  if (status >= 500 && status <= 599) return AppError(app_error::Server{code});
  std::string_view phrase = http::reason_phrase(status);
  if (phrase.empty()) phrase = "<unknown status code>";
  return AppError::client(code, "tus " + std::string(op) + " HTTP " + std::to_string(status) + " " +
                                    std::string(phrase));
}

bool is_terminal_upload_error(const AppError& error) {
  if (const auto* c = error.get<app_error::Client>()) return terminal_client_status(c->status);
  if (const auto* c = error.get<app_error::Config>()) {
    // Tested before the marks, so a text that contains both this phrase and a mark stays
    // non-terminal.
    if (c->text.find("server media capability mismatch") != std::string::npos) return false;
    for (std::string_view mark : kTerminalMarks) {
      if (c->text.find(mark) != std::string::npos) return true;
    }
  }
  return false;
}

// ---- wire helpers ---------------------------------------------------------------------------

std::optional<std::string_view> printable_header(const http::Headers& headers,
                                                 std::string_view name) {
  auto v = http::find_header(headers, name);
  if (!v) return std::nullopt;
  // Tab and 0x20 to 0x7E are accepted. One other byte makes the header count as absent, which
  // patch_file_chunks then reports as an invalid offset.
  for (const char c : *v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return v;
}

// Takes digits with at most one leading plus sign: "+42" gives 42, while "-1", "4 2" and a lone
// "+" give nothing.
std::optional<std::uint64_t> parse_upload_offset(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = text::trim(*value);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value is 18446744073709551615: with n at
    // 1844674407370955161 a last digit of 5 still passes, and a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string service_url(const MediaSyncContext& ctx, std::string_view path) {
  // Trailing slashes are dropped because the paths passed in begin with one; the join then has a
  // single slash.
  std::string_view base = ctx.config().base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

http::Header bearer_header(const MediaSyncContext& ctx) {
  return http::Header{"Authorization", "Bearer " + ctx.config().token, true};
}

void emit_upload_event(std::string_view state, const std::optional<std::string>& scope,
                       std::string_view file, std::optional<std::uint64_t> uploaded,
                       std::optional<std::uint64_t> total, const std::optional<std::string>& media_id,
                       const std::optional<std::string>& error) {
  // An absent value is sent as null and not left out, so the payload has the same seven keys for
  // each state.
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json payload = nlohmann::json::object();
  payload["state"] = state;
  payload["scope"] = opt(scope);
  payload["file"] = file;
  payload["uploaded"] = opt(uploaded);
  payload["total"] = opt(total);
  payload["media_id"] = opt(media_id);
  payload["error"] = opt(error);
  try {
    services().emit_app("media-upload", payload);
  } catch (...) {
    // A failed emit never ends an upload.
  }
}

// ---- the transfer ---------------------------------------------------------------------------

std::expected<void, AppError> patch_file_chunks(
    const std::optional<std::string>& scope, std::string_view tus_id, std::string_view file_name,
    std::uint64_t total, std::uint64_t start, const std::optional<hash::Digest256>& expected,
    MediaSyncContext& ctx, const http::Client& client, UploadFile& file, std::uint64_t* reached) {
  // Set before any file or network work, so the caller has a usable offset even if the first step
  // fails.
  if (reached) *reached = start;
  std::optional<hash::Sha256> digest;
  // The digest covers the whole file, so on a resume the bytes before start are read again from
  // disk and hashed without being sent. With start 5 and total 12, bytes 0 to 4 only feed the
  // digest and bytes 5 to 11 are hashed and sent.
  if (expected) {
    digest.emplace();
    if (auto s = file.seek(ctx, 0); !s) return s;
    if (start > 0) {
      std::vector<std::uint8_t> buf(kTusPiece, 0);
      std::uint64_t left = start;
      while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kTusPiece));
        if (auto r = file.read_exact(ctx, std::span(buf.data(), n)); !r) return r;
        digest->update(hash::ByteSpan(buf.data(), n));
        left -= n;
      }
    }
  }
  // Without a digest this is the only positioning. After the rehash the file already stands at
  // start, and the seek changes nothing.
  if (auto s = file.seek(ctx, start); !s) return s;
  std::vector<std::uint8_t> buf(kTusPiece, 0);
  const std::string url = service_url(ctx, "/upload/" + url::percent_encode_component(tus_id));
  std::uint64_t offset = start;
  while (offset < total) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - offset, kTusPiece));
    if (auto r = file.read_exact(ctx, std::span(buf.data(), n)); !r) return r;
    if (digest) {
      digest->update(hash::ByteSpan(buf.data(), n));
      // The comparison comes before the last piece is sent, so a source that changed cannot
      // complete the upload. Pieces before it have been sent by then.
      if (offset + n == total && digest->finish() != *expected) {
        return std::unexpected(AppError::config(std::string(kSourceChanged)));
      }
    }
    http::Request req;
    req.method = "PATCH";
    req.url = url;
    req.headers = {bearer_header(ctx),
                   {"Tus-Resumable", std::string(kTusVersion)},
                   {"Upload-Offset", std::to_string(offset)},
                   {"Content-Type", "application/offset+octet-stream"},
                   {"Content-Length", std::to_string(n)}};
    // The body is a copy, because buf is filled again for the next piece.
    req.body.assign(reinterpret_cast<const char*>(buf.data()), n);
    auto sent = ctx.await_phase<std::expected<http::Response, http::HttpError>>(
        [&client, r = std::move(req)](const CancelToken& cancel) mutable {
          return client.send(std::move(r), cancel);
        });
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (!*sent) return std::unexpected(AppError::network("tus patch: " + sent->error().text));
    // The service has taken the piece; a process that ends here never learns it did.
    ZORV_FAIL_POINT("media_sync.patch_answered");
    const http::Response& resp = **sent;
    if (resp.status() != 204) return std::unexpected(upload_http_error("patch", resp.status()));
    auto acked = parse_upload_offset(printable_header(resp.headers(), "upload-offset"));
    if (!acked) return std::unexpected(AppError::config(std::string(kInvalidOffset)));
    // The service must confirm exactly the end of this piece: offset 100 with 50 bytes needs 150.
    // A smaller value is refused as well, so a partly accepted piece is not continued here. Both
    // messages contain "invalid Upload-Offset" and therefore count as terminal.
    if (*acked != offset + n) {
      return std::unexpected(AppError::config(std::string(kInvalidOffset) + " " +
                                              std::to_string(*acked) + "; expected " +
                                              std::to_string(offset + n)));
    }
    // Offset and reached move only after confirmation, so after a later error reached still names
    // the last offset the service acknowledged.
    offset = *acked;
    if (reached) *reached = offset;
    emit_upload_event("progress", scope, file_name, offset, total, std::nullopt, std::nullopt);
  }
  return {};
}

}  // namespace zorv::media_sync
