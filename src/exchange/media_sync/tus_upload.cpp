/*
 * Turns one local file into a media id on the service. The path entry point opens the file and
 * hands it to the open-file one, which measures it, derives or verifies the intent id and digest
 * by reading the bytes once, and only then talks to the network. Control then runs through a
 * create request, checks on its answer, the PATCH transfer, and at most one resume at the offset
 * that a HEAD reports. The order matters: the create carries the intent id, and the transfer needs
 * both the digest and the tus id taken from the create's Location. File and network waits go
 * through the context's phase.
 */
#include "media_sync/tus_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "media_sync/context.hpp"
#include "net/percent_encode.hpp"
#include "net/url.hpp"
#include "store/fsutil.hpp"

namespace zorv::media_sync {

namespace {

auto upload_log() { return log::logger("media_sync"); }

// Both domain strings are hashed into derived intent ids, so changing either one changes the id
// that the same file and scope would produce.
constexpr std::string_view kIntentDomain = "zorv-media-upload-intent-v1";
constexpr std::string_view kIdentityDomain = "workspace-server-identity-v1";

AppError upload_refusal(std::string_view text) { return AppError::config(std::string(text)); }


// Strips trailing slashes, so a base written with one still equals an identity's server_url
// written without. A base made only of slashes becomes empty.
std::string_view trimmed_base(const MediaSyncContext& ctx) {
  std::string_view base = ctx.config().base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// A PATCH refused because its Upload-Offset is not the service's.
bool is_patch_conflict(const AppError& e) {
  // upload_http_error gives a 409 the Client form, since only 429 and 500-599 have forms of their
  // own. Errors of other kinds yield a null pointer here and count as no conflict.
  const auto* c = e.get<app_error::Client>();
  return c && c->status == 409;
}

// The lease taken and dropped again: is the context still current?
std::expected<void, AppError> check_lease(const MediaSyncContext& ctx) {
  auto w = ctx.lease();
  if (!w) return std::unexpected(std::move(w.error()));
  return {};
}

}  // namespace

// ---- small functions ------------------------------------------------------------------------

std::string digest_hex(const hash::Digest256& digest) {
  return hash::hex_encode(hash::ByteSpan(digest.data(), digest.size()));
}

// Accepts exactly 64 hex digits in either case; another length or a single foreign character gives
// none, never a partly filled digest.
std::optional<hash::Digest256> parse_digest_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  hash::Digest256 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two characters make one byte, high half first: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string guess_mime(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A name without a dot is taken whole as the extension, so "png" maps to image/png just as
  // "a.b.PNG" does. A name ending in a dot leaves an empty extension, which falls through to
  // application/octet-stream.
  const std::string ext =
      text::to_ascii_lowercase(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"},       {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}, {"m4v", "video/x-m4v"},       {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},  {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

// The length prefix keeps neighbouring fields apart: "ab" followed by "c" hashes differently from
// "a" followed by "bc". An empty field still adds its eight zero bytes, so it keeps its place in
// the sequence.
void hash_intent_field(hash::Sha256& hasher, std::string_view field) {
  std::uint8_t len[8];
  std::uint64_t n = field.size();
  // Filled from the last byte backwards, giving the same bytes on any host. A length of 300
  // (0x012C) leaves len[6] = 0x01, len[7] = 0x2C and the rest zero.
  for (int i = 7; i >= 0; --i, n >>= 8) len[i] = static_cast<std::uint8_t>(n & 0xFF);
  hasher.update(hash::ByteSpan(len, 8));
  hasher.update(field);
}

std::string upload_metadata(std::string_view file_name, std::string_view mime,
                            const std::optional<std::string>& scope,
                            const std::optional<std::string>& owner_created_at,
                            const std::optional<workspace_binding::WorkspaceMediaIdentity>& identity) {
  // The value is a comma-separated list of "key base64" pairs; encoding the values keeps commas,
  // spaces and non-ASCII characters in a file name from breaking the list apart.
  std::string out = "filename " + hash::base64_encode(file_name) + ",filetype " +
                    hash::base64_encode(mime);
  const std::string_view s = scope ? text::trim(*scope) : std::string_view();
  if (!s.empty()) {
    // A missing owner is written as an empty value here. The upload path refuses a scoped upload
    // without an owner before it calls this function.
    out += ",scope " + hash::base64_encode(s);
    out += ",scope_owner_created_at " +
           hash::base64_encode(owner_created_at ? text::trim(*owner_created_at) : std::string_view());
  }
  if (identity) out += ",scope_workspace_incarnation " + hash::base64_encode(identity->storage_incarnation);
  return out;
}

std::optional<std::string> tus_id_of_location(std::string_view location, std::string_view create_url) {
  const std::string_view ref = text::trim(location);
  // Nothing, or only a query or a fragment: that names the create's own address.
  if (ref.empty() || ref.front() == '?' || ref.front() == '#') return std::nullopt;
  const auto base = url::parse(create_url);
  if (!base) return std::nullopt;
  // Resolving against the create's address lets the service answer with a full address, an
  // absolute path or a bare name. "abc" against "/upload/v2?workspace_id=w" becomes "/upload/abc",
  // whose last segment is the id.
  const auto parsed = url::parse(ref, *base);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->path();
  // The segment is cut out before decoding, so an encoded slash stays inside the id:
  // "/upload/a%2Fb" gives "a/b", not "b". Users of the id have to encode it again when building an
  // address, as head_upload_offset does.
  std::string id = url::percent_decode(path.substr(path.rfind('/') + 1));
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  return id;
}

// ---- intent and digest ----------------------------------------------------------------------

std::expected<StableIntent, AppError> stable_upload_intent(
    MediaSyncContext& ctx, UploadFile& file, std::uint64_t size, const UploadInput& in,
    const std::optional<std::string>& effective_owner_created_at) {
  // Exactly one of `recorded` and `intent` is set by the branches below. `recorded` means the
  // bytes must match a known digest; `intent` means an id is still to be computed.
  std::optional<StableIntent> recorded;
  hash::Sha256 content;
  std::optional<hash::Sha256> intent;
  if (in.intent_id) {
    auto uuid = workspace_binding::parse_uuid(*in.intent_id);
    if (!uuid) return std::unexpected(upload_refusal(kInvalidIntentId));
    // A queued upload without a digest is refused with the same error as one whose digest is
    // malformed.
    auto digest = in.content_digest ? parse_digest_hex(*in.content_digest) : std::nullopt;
    if (!digest) return std::unexpected(upload_refusal(kInvalidDigest));
    // Parsing and formatting again brings the recorded id into the one written form that a derived
    // id also has.
    recorded = StableIntent{workspace_binding::format_uuid(*uuid), *digest};
  } else {
    // The fields go in here before the file's bytes. Their order and their trimming are part of
    // the id: the same inputs always yield the same id, so repeating a direct upload announces the
    // same intent.
    intent.emplace();
    intent->update(kIntentDomain);
    hash_intent_field(*intent, ctx.workspace_id());
    hash_intent_field(*intent, in.scope ? text::trim(*in.scope) : std::string_view());
    hash_intent_field(*intent, effective_owner_created_at ? *effective_owner_created_at : "");
    if (in.identity) {
      intent->update(kIdentityDomain);
      hash_intent_field(*intent, in.identity->server_url);
      hash_intent_field(*intent, in.identity->canonical_created_at);
      hash_intent_field(*intent, in.identity->storage_incarnation);
    }
    hash_intent_field(*intent, in.file_name);
    hash_intent_field(*intent, in.mime);
    // The size followed by the raw content has the same layout as hash_intent_field, but lets the
    // content be fed piece by piece instead of being held in memory.
    std::uint8_t len[8];
    std::uint64_t n = size;
    for (int i = 7; i >= 0; --i, n >>= 8) len[i] = static_cast<std::uint8_t>(n & 0xFF);
    intent->update(hash::ByteSpan(len, 8));
  }

  if (auto s = file.seek(ctx, 0); !s) return std::unexpected(std::move(s.error()));
  std::vector<std::uint8_t> buf(kTusPiece, 0);
  // A file of 5 MiB is read as 2, 2 and 1 MiB. Just `size` bytes are hashed: a file that has
  // shrunk since it was measured fails in read_exact, and bytes appended since then are not read.
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kTusPiece));
    if (auto r = file.read_exact(ctx, std::span(buf.data(), n)); !r) {
      return std::unexpected(std::move(r.error()));
    }
    const hash::ByteSpan piece(buf.data(), n);
    content.update(piece);
    // Both hashes take the same piece, so one pass over the file yields the content digest and the
    // intent id.
    if (intent) intent->update(piece);
    left -= n;
  }
  if (auto s = file.seek(ctx, 0); !s) return std::unexpected(std::move(s.error()));

  const hash::Digest256 digest = content.finish();
  if (recorded) {
    if (digest != recorded->digest) {
      return std::unexpected(upload_refusal("media spool digest changed while upload was queued"));
    }
    return std::move(*recorded);
  }
  // The id is the first 16 bytes of the SHA-256 with the UUID version and variant bits forced in.
  // The masks keep the other bits: 0xFF in byte 6 becomes 0x5F (version 5), and 0xFF in byte 8
  // becomes 0xBF.
  hash::Digest256 id = intent->finish();
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  std::array<std::uint8_t, 16> uuid{};
  std::copy_n(id.begin(), 16, uuid.begin());
  return StableIntent{workspace_binding::format_uuid(uuid), digest};
}

// ---- offset query ---------------------------------------------------------------------------

std::optional<std::uint64_t> head_upload_offset(MediaSyncContext& ctx, const http::Client& client,
                                                std::string_view tus_id) {
  http::Request req;
  req.method = "HEAD";
  req.url = service_url(ctx, "/upload/" + url::percent_encode_component(tus_id));
  req.headers = {bearer_header(ctx), {"Tus-Resumable", std::string(kTusVersion)}};
  // The outer expected reports the phase step and the inner one the HTTP exchange. The request is
  // moved out of the lambda, so the lambda is good for one call only.
  auto sent = ctx.await_phase<std::expected<http::Response, http::HttpError>>(
      [&client, r = std::move(req)](const CancelToken& cancel) mutable {
        return client.send(std::move(r), cancel);
      });
  if (!sent || !*sent) return std::nullopt;
  const http::Response& resp = **sent;
  if (resp.status() < 200 || resp.status() > 299) return std::nullopt;
  return parse_upload_offset(printable_header(resp.headers(), "upload-offset"));
}

// ---- the upload -----------------------------------------------------------------------------

std::expected<std::optional<std::string>, AppError> upload_file_for_scope_with_context_and_intent(
    MediaSyncContext& ctx, const fs::path& path, const UploadInput& in) {
  // Having no workspace is a success without a media id, not an error, and the file is not even
  // opened.
  if (ctx.workspace_id().empty()) return std::optional<std::string>();
  if (auto ok = check_lease(ctx); !ok) return std::unexpected(std::move(ok.error()));
  auto opened = ctx.await_phase<std::expected<Fd, AppError>>(
      [&path](const CancelToken&) -> std::expected<Fd, AppError> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // errno is read inside the lambda, straight after open, because it belongs to the calling
        // thread and later calls may overwrite it.
        if (fd < 0) return std::unexpected(AppError::from_errno(errno));
        return Fd(fd);
      });
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::unexpected(std::move(opened->error()));
  // Opening may have taken a while, so the lease is checked again before the descriptor is handed
  // on.
  if (auto ok = check_lease(ctx); !ok) return std::unexpected(std::move(ok.error()));
  return upload_open_file_for_scope_with_context(ctx, UploadFile(std::move(**opened)), in);
}

std::expected<std::optional<std::string>, AppError> upload_open_file_for_scope_with_context(
    MediaSyncContext& ctx, UploadFile file, const UploadInput& in) {
  const std::string& ws = ctx.workspace_id();
  // The scope is compared untrimmed here, so an identity needs a scope that equals the workspace
  // id byte for byte.
  if (in.identity && (!in.scope || *in.scope != ws || in.identity->server_url != trimmed_base(ctx))) {
    return std::unexpected(upload_refusal("workspace upload binding does not match its captured destination"));
  }
  // An identity's own creation time takes precedence over scope_owner_created_at, which is then
  // ignored. This one value goes into the intent id, the metadata and the check of the
  // acknowledgement.
  const std::optional<std::string> owner =
      in.identity ? std::optional<std::string>(in.identity->canonical_created_at)
                  : in.scope_owner_created_at;

  if (auto ok = check_lease(ctx); !ok) return std::unexpected(std::move(ok.error()));
  auto size = file.size(ctx);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto ok = check_lease(ctx); !ok) return std::unexpected(std::move(ok.error()));
  // An empty file ends here without a media id, before hashing and before a client is built.
  if (*size == 0) return std::optional<std::string>();

  auto stable = stable_upload_intent(ctx, file, *size, in, owner);
  if (!stable) return std::unexpected(std::move(stable.error()));

  std::optional<http::Client> client;
  // Building the client may throw. The exception is turned into a Config error here, so that
  // callers have only the expected to look at.
  try {
    http::ClientOptions opts;
    opts.total_timeout = kUploadRequestTimeout;
    // A 3xx is the answer: neither the bearer token nor the payload goes to another address.
    opts.follow_redirects = false;
    client.emplace(std::move(opts));
  } catch (const std::exception& e) {
    return std::unexpected(AppError::config(e.what()));
  }

  // A blank scope counts as no scope. Scope and owner have to come together: a scope needs a
  // non-blank owner, and without a scope even an empty owner string is refused.
  const bool scoped = in.scope && !text::trim(*in.scope).empty();
  if (scoped && (!owner || text::trim(*owner).empty())) {
    return std::unexpected(upload_refusal("scoped media upload is missing its owner incarnation"));
  }
  if (!scoped && owner) {
    return std::unexpected(upload_refusal("unscoped media upload carried an owner incarnation"));
  }
  const std::string metadata = upload_metadata(in.file_name, in.mime, in.scope, owner, in.identity);
  // As with the owner, the identity's value wins over the separately supplied one.
  const std::optional<std::string> expected_incarnation =
      in.identity ? std::optional<std::string>(in.identity->storage_incarnation)
                  : in.expected_workspace_incarnation;
  if (expected_incarnation && (!in.scope || *in.scope != ws)) {
    return std::unexpected(upload_refusal("workspace precondition requires workspace scope"));
  }

  http::Request req;
  req.method = "POST";
  req.url = service_url(ctx, "/upload/v2?workspace_id=" + url::percent_encode_component(ws));
  // Copied now because `req` is moved into the lambda below, while the address is still needed to
  // resolve Location.
  const std::string create_url = req.url;
  req.headers = {bearer_header(ctx),
                 {"Tus-Resumable", std::string(kTusVersion)},
                 {"x-zorv-upload-intent", stable->intent_id},
                 {"Upload-Length", std::to_string(*size)},
                 {"Upload-Metadata", metadata}};
  if (expected_incarnation) {
    req.headers.push_back({"X-Zorv-Expected-Workspace-Incarnation", *expected_incarnation});
  }
  auto sent = ctx.await_phase<std::expected<http::Response, http::HttpError>>(
      [&client, r = std::move(req)](const CancelToken& cancel) mutable {
        return client->send(std::move(r), cancel);
      });
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) return std::unexpected(AppError::network("tus create: " + sent->error().text));
  // Copied out before the response is destroyed. printable_header returns views, so `headers` has
  // to stay alive for as long as the acknowledgements and the location are used.
  const http::Headers headers = (*sent)->headers();
  const int status = (*sent)->status();
  { http::Response done = std::move(**sent); }  // the create's body is never read
  // Redirects are not followed, so a 3xx ends here as a failed create too.
  if (status < 200 || status > 299) {
    // A 405 is reported as a Config error naming the missing capability rather than as a plain
    // HTTP failure.
    if (status == 405) {
      return std::unexpected(upload_refusal("server media capability mismatch: POST /upload/v2 is unsupported"));
    }
    return std::unexpected(upload_http_error("create", status));
  }

  // The acknowledgement must repeat the requested incarnation byte for byte; an absent or
  // unprintable header counts as no acknowledgement. This happens before file content is sent.
  if (expected_incarnation) {
    auto ack = printable_header(headers, "X-Zorv-Scope-Workspace-Incarnation");
    if (!ack || *ack != *expected_incarnation) {
      return std::unexpected(upload_refusal(
          "server media capability mismatch: missing or invalid workspace incarnation acknowledgement"));
    }
  }
  if (owner) {
    auto ack = printable_header(headers, "x-zorv-scope-owner-created-at");
    if (!ack) {
      return std::unexpected(upload_refusal(
          "server media capability mismatch: tus create missing X-Zorv-Scope-Owner-Created-At "
          "acknowledgement"));
    }
    if (text::trim(*ack) != *owner) {
      return std::unexpected(upload_refusal(
          "server media capability mismatch: tus create returned invalid "
          "X-Zorv-Scope-Owner-Created-At acknowledgement"));
    }
  }
  // The id becomes an owned string because it is returned to the caller. A header that is absent,
  // unprintable or blank ends up as the same empty string.
  const auto media_header = printable_header(headers, "x-zorv-media-id");
  const std::string media_id(media_header ? text::trim(*media_header) : std::string_view());
  if (media_id.empty()) return std::unexpected(upload_refusal("tus create missing X-Zorv-Media-Id"));
  if (!fsutil::safe_segment(media_id)) {
    return std::unexpected(upload_refusal("tus create returned invalid X-Zorv-Media-Id"));
  }

  // Emitted only once the acknowledgements and the media id have been accepted, so a create
  // refused above produces no event here.
  emit_upload_event("started", in.scope, in.file_name, 0, *size, std::nullopt, std::nullopt);

  const auto complete = printable_header(headers, "x-zorv-upload-complete");
  const std::string_view complete_text = complete ? text::trim(*complete) : std::string_view();
  // The service already holds the whole file, so the call succeeds without a single PATCH. The
  // comparison is case-sensitive: "True" is neither value and is refused below.
  if (complete && complete_text == "true") {
    upload_log()->info("media_sync: recovered completed upload {} ({} bytes) workspace={}",
                       in.file_name, *size, ws);
    emit_upload_event("complete", in.scope, in.file_name, *size, *size, media_id, std::nullopt);
    return std::optional<std::string>(media_id);
  }
  if (!complete || complete_text != "false") {
    return std::unexpected(upload_refusal("tus create missing or invalid X-Zorv-Upload-Complete"));
  }

  const auto location = printable_header(headers, "location");
  const auto tus_id = tus_id_of_location(location ? *location : std::string_view(), create_url);
  if (!tus_id) return std::unexpected(upload_refusal("tus create missing Location"));

  auto sent_bytes = patch_file_chunks(in.scope, *tus_id, in.file_name, *size, 0, stable->digest,
                                      ctx, *client, file);
  if (!sent_bytes) {
    AppError first = std::move(sent_bytes.error());
    // A conflict says the service's offset is not ours: a PATCH whose answer never came here
    // (a connection that dropped, a process killed before this one) reached it after all. The
    // service's offset is where to go on, as after any failure that may pass.
    if (!is_patch_conflict(first) && is_terminal_upload_error(first)) {
      return std::unexpected(std::move(first));
    }
    // An unknown offset, or one beyond the end of the file, gives no point to resume from, so the
    // first error is returned rather than the failed query. An offset equal to the size is
    // accepted.
    const auto offset = head_upload_offset(ctx, *client, *tus_id);
    if (!offset || *offset > *size) return std::unexpected(std::move(first));
    upload_log()->warn("media_sync: resuming {} at byte {} of {} after: {}", in.file_name, *offset,
                       *size, first.message());
    // Starts at the resume offset so that it can be compared afterwards. If the service holds 2
    // MiB, a conflict with `reached` still at 2 MiB is returned unchanged, while one at 4 MiB is
    // reported as a new refusal naming both offsets. There is no second resume.
    std::uint64_t reached = *offset;
    auto again = patch_file_chunks(in.scope, *tus_id, in.file_name, *size, *offset, stable->digest,
                                   ctx, *client, file, &reached);
    if (!again) {
      // Refused at the very offset the service reported: it will not take this upload (the
      // conflict stays terminal). A conflict further on is a new one; a later drain tries again.
      if (is_patch_conflict(again.error()) && reached != *offset) {
        return std::unexpected(upload_refusal(fmt::format(
            "tus patch HTTP 409 Conflict at byte {} after resuming at byte {}", reached, *offset)));
      }
      return std::unexpected(std::move(again.error()));
    }
  }
  // Reached both by a transfer that succeeded at once and by one that was resumed, so "complete"
  // is emitted once in either case.
  upload_log()->info("media_sync: uploaded {} ({} bytes) tus_id={} workspace={}", in.file_name,
                     *size, *tus_id, ws);
  emit_upload_event("complete", in.scope, in.file_name, *size, *size, media_id, std::nullopt);
  return std::optional<std::string>(media_id);
}

}  // namespace zorv::media_sync
