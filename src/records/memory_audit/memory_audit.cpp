/*
 * Builds audit rows and appends them to a per-entity log, and gates warnings so that a repeated
 * condition does not flood the log. A row goes from views to owned strings, through secret
 * redaction and the snapshot cap, then to a compact JSON line. The warning helpers share one
 * process-wide key set: warn_once tests and notes the key, logs the redacted text, and hands that
 * text on to the crash-report call.
 */
#include "memory_audit/memory_audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crash_report/client.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "store/identity.hpp"

namespace zorv::memory_audit {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestChunk = 65'536;
constexpr std::string_view kSignalPrefix = "signal:";

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string> cleared(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return redaction::redact_secrets(*v);
}

// The warning line, once per key; answers the cleared message at the first sighting.
std::optional<std::string> warn_once(std::string_view key, std::string_view message) {
  // The test also notes the key, so it must come first and run once per call. The absent answer
  // tells breadcrumb and signal_once to send nothing.
  if (!first_sighting(key)) return std::nullopt;
  std::string cleared = redaction::redact_secrets(message);
  log::logger(kLogTarget)->warn("{}", cleared);
  return cleared;
}

}  // namespace

fs::path audit_log_path_in(const fs::path& root, std::string_view entity_id) {
  return root / "clients" / std::string(entity_id) / std::string(kAuditLogFile);
}

std::expected<void, AppError> record_in(const fs::path& root, std::string_view entity_id,
                                        std::string_view op, std::string_view origin,
                                        std::optional<std::string_view> actor,
                                        std::string_view target,
                                        std::optional<std::string_view> payload_hash,
                                        std::optional<std::string_view> snapshot,
                                        std::optional<std::string_view> detail) {
  // The id becomes a folder name in the log path, so callers must have checked it; a build with
  // NDEBUG drops this line.
  assert(fsutil::safe_segment(entity_id) && "record_in takes a checked entity id");
  MemoryAuditRow row{
      .at = timefmt::now_rfc3339(),
      .op = std::string(op),
      .origin = std::string(origin),
      .actor = owned(actor),
      .client_id = std::string(entity_id),
      .target = std::string(target),
      .payload_hash = owned(payload_hash),
      // Cleared before the cap, so that a cut never splits a secret the filter would miss.
      .snapshot = snapshot ? std::optional(cap_snapshot(redaction::redact_secrets(*snapshot)))
                           : std::nullopt,
      .detail = cleared(detail),
  };
  const fs::path path = audit_log_path_in(root, entity_id);
  // A folder error returns here, before the append is tried.
  if (auto made = fsutil::create_dir_all(path.parent_path()); !made) return made;
  return fsutil::append_jsonl_capped(path, json::to_compact(row), kAuditLogCapBytes,
                                     kAuditLogBackups);
}

std::expected<void, AppError> record(std::string_view entity_id, std::string_view op,
                                     std::string_view origin,
                                     std::optional<std::string_view> actor,
                                     std::string_view target,
                                     std::optional<std::string_view> payload_hash,
                                     std::optional<std::string_view> snapshot,
                                     std::optional<std::string_view> detail) {
  return record_in(fsutil::data_root(), entity_id, op, origin, actor, target, payload_hash,
                   snapshot, detail);
}

std::string cap_snapshot(std::string_view text) {
  const std::string_view kept = text::cut_to_chars(text, kSnapshotChars);
  // The kept view is a prefix, so equal byte sizes mean nothing was cut. For 65,537 ASCII
  // characters, 65,536 bytes are kept and the 14-byte mark is added, giving 65,550 bytes; the cap
  // therefore does not count the mark.
  if (kept.size() == text.size()) return std::string(text);
  std::string out(kept);
  out += kSnapshotCutMark;
  return out;
}

std::expected<std::string, AppError> sha256_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(AppError::from_errno(errno));
  hash::Sha256 digest;
  std::array<std::uint8_t, kDigestChunk> buf;
  for (;;) {
    // A read may return fewer bytes than asked for, so only the n bytes received are hashed. Zero
    // means end of file, and an empty file yields the digest of no bytes.
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any data was read, so the same read is tried again and the digest
      // loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    if (n == 0) break;
    digest.update(hash::ByteSpan(buf.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

std::string local_actor() {
  const identity::User user = identity::current_user();
  return user.name + " <" + user.id + ">";
}

bool SeenKeys::already_noted(std::string_view key) const {
  std::lock_guard lock(mu_);
  // The set has no transparent hash, so a look-up needs a real std::string.
  return keys_.contains(std::string(key));
}

void SeenKeys::note(std::string_view key) {
  std::lock_guard lock(mu_);
  // The size test and the insertion share one lock hold, so concurrent callers cannot push the set
  // past cap_. A duplicate key leaves it unchanged.
  if (keys_.size() < cap_) keys_.emplace(key);
}

bool SeenKeys::first_sighting(std::string_view key) {
  // The prefix keeps warnings apart from plain notes in the same set: note("x") stores "x", while
  // this looks for "signal:x", so noting a key does not silence its warning.
  std::string signal(kSignalPrefix);
  signal += key;
  // Looked up and noted under two holds of the lock, as the warning rules allow: a race only
  // repeats a warning.
  if (already_noted(signal)) return false;
  note(signal);
  return true;
}

std::size_t SeenKeys::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

SeenKeys& seen_keys() {
  static SeenKeys keys;
  return keys;
}

bool already_noted(std::string_view key) { return seen_keys().already_noted(key); }
void note(std::string_view key) { seen_keys().note(key); }
bool first_sighting(std::string_view key) { return seen_keys().first_sighting(key); }

void breadcrumb(std::string_view key, std::string_view message) {
  // Both reporting functions go through warn_once and share its keys, so whichever runs first for
  // a key silences the other one too.
  std::optional<std::string> cleared = warn_once(key, message);
  if (!cleared) return;
  client::add_breadcrumb({.category = std::string(kBreadcrumbCategory),
                          .message = std::move(*cleared),
                          .level = client::Level::Warning});
}

void signal_once(std::string_view key, std::string_view message) {
  if (std::optional<std::string> cleared = warn_once(key, message))
    client::capture_message(*cleared, client::Level::Warning);
}

}  // namespace zorv::memory_audit
