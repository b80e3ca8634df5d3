#pragma once
// zorv::recovery::harness_recovery: the turn recovery store. A project-chat reply that may still
// hold action markup is kept here until the front end has reconciled its actions, so that a
// crash or reload between the reply and its actions neither loses it nor runs it twice or
// against another life of the project. The operations on the kept replies are in
// harness_reconcile.hpp; the active-turn lease and the registry guard in turn_lease.hpp.
//
// File: "harness-recovery.json" directly under the data root, one for all organisations and
// accounts: the pretty JSON (two spaces) of HarnessRecoveryStore, at most 64 MiB, written whole
// through fsutil::save_with_backup. A missing file reads as the empty store while it has no
// backups; once backups exist a missing file is an error, so that losing the file cannot quietly
// forget replies whose actions may not have run. A damaged file is never repaired or replaced
// here: every operation on it, and with it every registry save, fails until it is repaired.
//
// Failures throw AppError: Io, Json and Config for a file that cannot be read (the text names its
// path), Client with the rule's status (400, 404, 409, 413, 507) for a refused change. A failed
// save leaves the previous file in place.
//
// Lock order over the store: the command's account write, the registry ownership lock, the
// active-turn table's mutex (turn_lease.hpp), recovery_lock(). The callers of load_in, save_in and
// locate_current hold recovery_lock() around each load, change and save.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.hpp"
#include "chat/turn_recovery.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::recovery::harness_recovery {

inline constexpr std::string_view kStoreFileName = "harness-recovery.json";
inline constexpr std::uint32_t kStoreVersion = 1;
inline constexpr std::size_t kMaxRecords = 1000;
inline constexpr std::size_t kMaxStoreBytes = 67'108'864;
inline constexpr std::size_t kMaxReplyBytes = 2'097'152;        // compact JSON of the message
inline constexpr std::size_t kMaxUserRequestBytes = 2'097'152;
inline constexpr std::size_t kMaxIdentifierBytes = 512;
inline constexpr std::size_t kMaxTimeBytes = 256;

inline constexpr std::string_view kStoreFull =
    "Harness recovery is full; reconcile interrupted AI actions before sending another.";

struct HarnessRecoveryStore {
  std::uint32_t version = kStoreVersion;
  std::vector<chat::HarnessRecoveryRecord> records;  // in the order first staged
  bool operator==(const HarnessRecoveryStore&) const = default;
};

// Hash over the six fields of a reply identity (the owner's presence, then its text).
struct RecoveryKeyHash {
  std::size_t operator()(const chat::HarnessRecoveryKey& key) const noexcept;
};

// 1 to 512 bytes and no control character (code points 0-31 and 127-159).
bool is_identifier(std::string_view text);

// data_root() / "harness-recovery.json", computed afresh on every call.
std::filesystem::path recovery_path();

// The store's process-wide mutex (RECOVERY_LOCK).
std::mutex& recovery_lock();

HarnessRecoveryStore load_in(const std::filesystem::path& path);
void save_in(const std::filesystem::path& path, const HarnessRecoveryStore& store);
void validate_store(const HarnessRecoveryStore& store);
void validate_record(const chat::HarnessRecoveryRecord& record);

// The one record of `records` for the reply locator completed with the owner, the organisation
// and the project's creation time; 404 without one, Config when two match.
chat::HarnessRecoveryRecord& locate_current(std::vector<chat::HarnessRecoveryRecord>& records,
                                            std::string_view project_id,
                                            std::string_view thread_id,
                                            std::string_view message_id,
                                            const std::optional<std::string>& account_owner,
                                            std::string_view org_id,
                                            std::string_view project_created_at);

// AppError Client 409 with `text`.
AppError conflict(std::string text);

// The store's operations behind one seam, so that command tests can script them. The default
// implementation is the store (harness_reconcile.hpp). Each call takes the registry ownership
// lock and recovery_lock() itself: callers hold at most the account write.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::vector<chat::HarnessRecoveryRecord> list_for_current_org(const std::string& org_id);
  virtual chat::HarnessRecoveryRecord mark_receipts_durable(const std::string& project_id,
                                                            const std::string& thread_id,
                                                            const std::string& message_id,
                                                            const std::string& org_id);
  virtual void remove(const std::string& project_id, const std::string& thread_id,
                      const std::string& message_id, const std::string& org_id);
  virtual chat::HarnessRecoveryRecord import_legacy(const std::string& project_id,
                                                    const std::string& thread_id,
                                                    const chat::Message& message,
                                                    bool receipts_durable,
                                                    const std::string& org_id);
  // The authority stored with the live record of that reply; none without a record.
  virtual std::optional<chat::HarnessActionAuthority> action_authority(
      const std::string& project_id, const std::string& thread_id, const std::string& message_id,
      const std::string& org_id);
};

// The store in use (the real store until replaced). store() and set_store() may run on any
// thread; a caller keeps the store it took for as long as it uses it.
std::shared_ptr<Store> store();
// Installs `next` (nullptr restores the real store); answers the previous one.
std::shared_ptr<Store> set_store(std::shared_ptr<Store> next);

}  // namespace zorv::recovery::harness_recovery

template <> struct zorv::json::Describe<zorv::recovery::harness_recovery::HarnessRecoveryStore> {
  using S = zorv::recovery::harness_recovery::HarnessRecoveryStore;
  static constexpr std::string_view name = "HarnessRecoveryStore";
  static constexpr auto fields =
      ::zorv::json::field_table(field("version", &S::version), field("records", &S::records));
};
