#pragma once
// zorv::memory_audit: the append-only audit log of destructive changes to a client's or talent's
// brain ("clients/<id>/memory-audit.jsonl" under a data root, one compact MemoryAuditRow per
// line, rotated at 2 MiB with 3 backups), and the small helpers the brain's writers share: the
// file digest, the local actor text and the process-wide set of seen keys behind the one-time
// warnings. Nothing reads the log back.
//
// This area stands on the store and core only, so every brain area above it can write rows
// without depending on the memory engine.
// Failure: record_in, record and sha256_file answer AppError (Io, Json); the rest never fail.
// Threads: every function may run on any thread. Appends serialise on the store's log-append
// lock; the seen-keys set has a mutex of its own, held for one look-up or one insertion. Lock
// order: a caller's feed disk barrier, then either of those.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::memory_audit {

inline constexpr std::string_view kAuditLogFile = "memory-audit.jsonl";
inline constexpr std::uint64_t kAuditLogCapBytes = 2'097'152;
inline constexpr std::size_t kAuditLogBackups = 3;
// Characters (Unicode scalar values) of a row's snapshot before it is cut.
inline constexpr std::size_t kSnapshotChars = 65'536;
inline constexpr std::string_view kSnapshotCutMark = "\xE2\x80\xA6[truncated]";
inline constexpr std::size_t kSeenKeysCap = 4096;
// The crash-report breadcrumbs' category of the brain's warnings.
inline constexpr std::string_view kBreadcrumbCategory = "brain";
// Log target of the one-time warnings.
inline constexpr std::string_view kLogTarget = "zorv_lib::memory_audit";

// Where a change came from.
inline constexpr std::string_view kOriginLocal = "local";
inline constexpr std::string_view kOriginRemoteSync = "remote-sync";

// One row of the audit log. Optional values that are absent are left out of the line.
struct MemoryAuditRow {
  std::string at;  // RFC 3339, UTC
  std::string op;
  std::string origin;
  std::optional<std::string> actor;
  std::string client_id;
  std::string target;
  std::optional<std::string> payload_hash;  // SHA-256 of the destroyed payload, lower-case hex
  std::optional<std::string> snapshot;      // the destroyed payload, capped
  std::optional<std::string> detail;
  bool operator==(const MemoryAuditRow&) const = default;
};

// root / "clients" / entity_id / kAuditLogFile. Checks and creates nothing.
std::filesystem::path audit_log_path_in(const std::filesystem::path& root,
                                        std::string_view entity_id);

// Appends one row stamped now. `entity_id` must already have passed fsutil::safe_segment (test
// builds assert it). The snapshot and the detail are cleared of secrets (provider keys, tokens)
// and the snapshot is then capped (cap_snapshot). Creates the entity's folder when missing.
// Errors: Io for the folder or the append, Json for the serialisation; nothing is written then.
[[nodiscard]] std::expected<void, AppError> record_in(
    const std::filesystem::path& root, std::string_view entity_id, std::string_view op,
    std::string_view origin, std::optional<std::string_view> actor, std::string_view target,
    std::optional<std::string_view> payload_hash, std::optional<std::string_view> snapshot,
    std::optional<std::string_view> detail);
// record_in at fsutil::data_root().
[[nodiscard]] std::expected<void, AppError> record(
    std::string_view entity_id, std::string_view op, std::string_view origin,
    std::optional<std::string_view> actor, std::string_view target,
    std::optional<std::string_view> payload_hash, std::optional<std::string_view> snapshot,
    std::optional<std::string_view> detail);

// The text unchanged up to kSnapshotChars characters; else its first kSnapshotChars characters
// (never part of one) followed by kSnapshotCutMark.
std::string cap_snapshot(std::string_view text);

// The lower-case hex SHA-256 of a file, read in 64 KiB pieces. Io when it cannot be opened or
// read. (The digest of bytes in memory is hash::sha256_hex.)
[[nodiscard]] std::expected<std::string, AppError> sha256_file(const std::filesystem::path& path);

// "<display name> <<user id>>" of identity::current_user.
std::string local_actor();

// A set of at most `cap` keys that is never cleared: once full, further keys are not kept, so
// they count as unseen every time. The process has one (seen_keys()); tests make their own.
class SeenKeys {
 public:
  explicit SeenKeys(std::size_t cap = kSeenKeysCap) : cap_(cap) {}
  bool already_noted(std::string_view key) const;
  void note(std::string_view key);
  // True only the first time the key is offered: "signal:<key>" looked up, then noted. Two
  // threads offering a new key at once may both be told true.
  bool first_sighting(std::string_view key);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> keys_;
  std::size_t cap_;
};

SeenKeys& seen_keys();

// seen_keys()'s members, under the names the brain's writers use.
bool already_noted(std::string_view key);
void note(std::string_view key);
bool first_sighting(std::string_view key);

// At the first sighting of `key`, one warning line with `message` under kLogTarget, and for the
// crash-report client (which keeps or sends them only under the user's consent): breadcrumb
// adds a breadcrumb of category kBreadcrumbCategory, signal_once captures a warning message
// event. Secrets in `message` are cleared first.
void breadcrumb(std::string_view key, std::string_view message);
void signal_once(std::string_view key, std::string_view message);

}  // namespace zorv::memory_audit

template <> struct zorv::json::Describe<zorv::memory_audit::MemoryAuditRow> {
  using T = zorv::memory_audit::MemoryAuditRow;
  static constexpr std::string_view name = "MemoryAuditRow";
  static constexpr auto fields = field_table(
      field("at", &T::at), field("op", &T::op), field("origin", &T::origin),
      field("actor", &T::actor, OmitWhenAbsent()), field("client_id", &T::client_id),
      field("target", &T::target), field("payload_hash", &T::payload_hash, OmitWhenAbsent()),
      field("snapshot", &T::snapshot, OmitWhenAbsent()),
      field("detail", &T::detail, OmitWhenAbsent()));
};
