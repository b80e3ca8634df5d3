/*
 * Reads, checks and writes the file of kept replies, and hands out the replaceable object through
 * which other code reaches the operations on them. A load goes from a bounded read through the
 * JSON parser to validate_store; a save runs validate_store first, then serialises and measures
 * the text, so both directions hold the file to the same rules. No function here locks
 * recovery_lock() itself: load, locate_current, the change and the save have to run under one hold
 * of it by the caller, or a change made in between would be overwritten. The Store methods just
 * forward to the free functions, and the slot with the current Store has a mutex of its own.
 */
#include "recovery/harness_recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <unordered_set>
#include <utility>

#include "core/time.hpp"
#include "recovery/harness_reconcile.hpp"
#include "recovery/internal/incarnations.hpp"
#include "store/fsutil.hpp"

namespace zorv::recovery::harness_recovery {

namespace fs = std::filesystem;

namespace {

using chat::HarnessRecoveryRecord;
using internal::hash_into;
using internal::refuse;

// Used on load only. A save that passes the same byte limit answers 507 with kStoreFull instead,
// because there the user can still act by reconciling.
constexpr std::string_view kOverSizeBound = "harness recovery exceeds its durable size bound";
constexpr std::string_view kIncarnationInvalid =
    "The harness recovery project incarnation is invalid.";
constexpr std::string_view kIdentityMismatch =
    "The harness recovery reply does not match its stable response identity.";
constexpr std::string_view kReplyTooLarge = "The harness recovery reply is too large to retain safely.";
constexpr std::string_view kRequestTooLarge = "The original AI request is too large to retain safely.";
constexpr std::string_view kNotFound = "Harness recovery record not found.";

// A message sits in the file inside the store object, its records array and its record: three
// levels above its own.
constexpr std::string_view kMessagePlaceInFile = "{[{";

[[noreturn]] void invalid_field(std::string_view name) {
  throw AppError::client(400, fmt::format("The harness recovery {} is invalid.", name));
}

// Works on bytes, cast to unsigned because plain char may be signed and bytes from 0x80 up would
// then compare below 0x20. A byte in 80..9F counts only after C2: U+0085 (C2 85) is found, while É
// (C3 89) passes.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 .. U+009F are encoded as C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The limit counts bytes, not characters, so 512 allows only 256 two-byte letters.
bool bounded_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !has_control_character(text);
}

void check_identifier(std::string_view text, std::string_view name) {
  if (!is_identifier(text)) invalid_field(name);
}

// The length is tested before the parse, so an overlong text never reaches the parser.
void check_time(std::string_view text, std::string_view name) {
  if (text.empty() || text.size() > kMaxTimeBytes || !timefmt::parse_rfc3339(text)) {
    invalid_field(name);
  }
}

// The load's error with the file named, so that whoever sees registry saves refused knows which
// file to repair. The kind (Io with its OS code, Json, Config) stays.
AppError naming_path(const fs::path& path, AppError e) {
  const std::string where = path.string();
  // A text that already holds the path, such as the missing-file error of load_unnamed, is left
  // alone so that the path does not appear twice.
  if (e.message().find(where) != std::string::npos) return e;
  if (const auto* io = e.get<app_error::Io>()) {
    return AppError(app_error::Io{io->kind, io->os_code, fmt::format("{}: {}", where, io->text)});
  }
  if (const auto* js = e.get<app_error::Json>()) {
    return AppError::json(fmt::format("{}: {}", where, js->text));
  }
  if (const auto* config = e.get<app_error::Config>()) {
    return AppError::config(fmt::format("{}: {}", where, config->text));
  }
  return e;
}

// Reads at most kMaxStoreBytes + 1 bytes, so that an oversized file is told without holding it
// whole. Answers nothing when the file does not exist.
std::optional<std::string> read_bounded(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Absence alone may lead to an empty store. Any other failure, such as a denied permission,
    // has to throw, or a later save would replace replies that merely could not be read.
    if (err == ENOENT) return std::nullopt;
    throw AppError::from_errno(err);
  }
  std::string bytes;
  std::size_t filled = 0;
  const std::size_t limit = kMaxStoreBytes + 1;
  int err = 0;
  // The buffer starts at 65,536 bytes and grows to twice what has been read: once 65,536 bytes are
  // in, it becomes 131,072. The minimum caps it at the limit of 67,108,865. A short read is no end
  // of file; only a read of 0 is.
  while (filled < limit) {
    if (bytes.size() < limit) bytes.resize(std::min(limit, std::max<std::size_t>(65'536, 2 * filled)));
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close below, which may overwrite errno.
      err = errno;
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) throw AppError::from_errno(err);
  // Cuts off the zero bytes that resize put behind the data; the parser would otherwise see them.
  bytes.resize(filled);
  return bytes;
}

// An existing file of zero bytes is not a missing one: it goes on to the parser and does not take
// the path to the empty store.
HarnessRecoveryStore load_unnamed(const fs::path& path) {
  std::optional<std::string> bytes = read_bounded(path);
  if (!bytes) {
    if (!fsutil::newest_backups(path).empty()) {
      throw AppError::io(IoKind::InvalidData,
                         path.string() + " is missing while older safety evidence exists");
    }
    return HarnessRecoveryStore{};
  }
  // The extra byte read_bounded may read makes this test work: a file of exactly 67,108,864 bytes
  // passes, and a longer one arrives as 67,108,865 bytes and is refused unparsed.
  if (bytes->size() > kMaxStoreBytes) throw AppError::config(std::string(kOverSizeBound));
  auto parsed = json::from_text<HarnessRecoveryStore>(*bytes);
  if (!parsed) throw parsed.error().to_app_error();
  validate_store(*parsed);
  return std::move(*parsed);
}

}  // namespace

// A field hashed here must also count in the key's equality. Otherwise equal keys could get
// different hashes and a duplicate could slip past validate_store.
std::size_t RecoveryKeyHash::operator()(const chat::HarnessRecoveryKey& key) const noexcept {
  std::size_t seed = key.account_owner ? 1 : 0;
  if (key.account_owner) hash_into(seed, *key.account_owner);
  for (std::string_view text : {std::string_view(key.org_id), std::string_view(key.context_id),
                                std::string_view(key.project_created_at),
                                std::string_view(key.thread_id), std::string_view(key.message_id)}) {
    hash_into(seed, text);
  }
  return seed;
}

bool is_identifier(std::string_view text) { return bounded_text(text, kMaxIdentifierBytes); }

fs::path recovery_path() { return fsutil::data_root() / kStoreFileName; }

// The mutex is not recursive: a thread that holds it must not call an operation that takes it
// again.
std::mutex& recovery_lock() {
  static std::mutex m;
  return m;
}

HarnessRecoveryStore load_in(const fs::path& path) {
  try {
    return load_unnamed(path);
  } catch (AppError& e) {
    throw naming_path(path, std::move(e));
  }
}

// Validation and the size test come before the write, so a store that load_in would refuse never
// replaces the good file.
void save_in(const fs::path& path, const HarnessRecoveryStore& store) {
  validate_store(store);
  const std::string text = json::to_pretty(store);
  if (text.size() > kMaxStoreBytes) refuse(507, kStoreFull);
  if (auto saved = fsutil::save_with_backup(path, text); !saved) throw std::move(saved.error());
}

// Runs on load as well as on save, so tightening a rule here also makes files already written
// under the looser rule unreadable.
void validate_store(const HarnessRecoveryStore& store) {
  if (store.version != kStoreVersion) {
    throw AppError::config(fmt::format("unsupported harness recovery version {}", store.version));
  }
  if (store.records.size() > kMaxRecords) {
    throw AppError::config("harness recovery contains more live records than its safety bound");
  }
  std::unordered_set<chat::HarnessRecoveryKey, RecoveryKeyHash> keys;
  // The views point into the records' own request ids, which is sound because the store is const
  // here and outlives the set.
  std::unordered_set<std::string_view> requests;
  keys.reserve(store.records.size());
  requests.reserve(store.records.size());
  for (const HarnessRecoveryRecord& record : store.records) {
    validate_record(record);
    if (!keys.insert(record.key).second) {
      throw AppError::config("harness recovery contains a duplicate reply identity");
    }
    // Stricter than the key: two records may differ in project life or organisation and still be
    // refused for sharing one request id.
    if (!requests.insert(record.request_id).second) {
      throw AppError::config("harness recovery contains a request bound to multiple replies");
    }
  }
}

void validate_record(const HarnessRecoveryRecord& record) {
  const chat::HarnessRecoveryKey& key = record.key;
  if (key.account_owner) check_identifier(*key.account_owner, "account owner");
  check_identifier(key.org_id, "workspace id");
  check_identifier(key.context_id, "project id");
  check_identifier(key.thread_id, "thread id");
  check_identifier(key.message_id, "message id");
  // Checked as bounded text, not parsed as a time, because it serves as part of the identity:
  // locate_current compares it character by character, so two spellings of one instant name
  // different project lives.
  if (!bounded_text(key.project_created_at, kMaxTimeBytes)) {
    refuse(400, kIncarnationInvalid);
  }
  if (auto ok = fsutil::safe_segment(key.context_id); !ok) throw std::move(ok.error());
  if (auto ok = fsutil::safe_segment(key.thread_id); !ok) throw std::move(ok.error());
  check_identifier(record.request_id, "request id");
  if (record.message.id != key.message_id || record.message.role != "assistant") {
    refuse(400, kIdentityMismatch);
  }
  // This text serves both the size test and the nesting test. A message nested 5 deep is tested as
  // 8 deep behind the prefix, whose three brackets stay open, so nesting_error must not demand
  // complete JSON.
  const std::string compact = json::to_compact(record.message);
  if (compact.size() > kMaxReplyBytes) refuse(413, kReplyTooLarge);
  // A message the strict reader would refuse at its place in the file would make the whole store
  // unreadable, and with it every registry save, for good.
  if (json::nesting_error(std::string(kMessagePlaceInFile) + compact)) {
    refuse(413, kReplyTooLarge);
  }
  if (record.action_authority &&
      record.action_authority->user_request.size() > kMaxUserRequestBytes) {
    refuse(400, kRequestTooLarge);
  }
  check_time(record.created_at, "created timestamp");
  check_time(record.updated_at, "updated timestamp");
}

// The result refers into `records`: adding or erasing an element may leave it dangling. A null
// owner matches only a record without an owner.
HarnessRecoveryRecord& locate_current(std::vector<HarnessRecoveryRecord>& records,
                                      std::string_view project_id, std::string_view thread_id,
                                      std::string_view message_id,
                                      const std::optional<std::string>& account_owner,
                                      std::string_view org_id,
                                      std::string_view project_created_at) {
  HarnessRecoveryRecord* found = nullptr;
  for (HarnessRecoveryRecord& record : records) {
    const chat::HarnessRecoveryKey& key = record.key;
    if (key.account_owner != account_owner || key.org_id != org_id ||
        key.context_id != project_id || key.thread_id != thread_id ||
        key.message_id != message_id || key.project_created_at != project_created_at) {
      continue;
    }
    // The scan goes on after the first match so that a second one is noticed instead of the first
    // being changed silently.
    if (found) {
      throw AppError::config("multiple harness recovery records share one current reply locator");
    }
    found = &record;
  }
  // refuse has to throw here, since the next line dereferences `found`.
  if (!found) refuse(404, kNotFound);
  return *found;
}

AppError conflict(std::string text) { return AppError::client(409, std::move(text)); }

// ---- the seam ------------------------------------------------------------------------------

std::vector<HarnessRecoveryRecord> Store::list_for_current_org(const std::string& org_id) {
  // The qualification is needed: inside the class the bare name finds this member first, and the
  // call would recurse without end.
  return harness_recovery::list_for_current_org(org_id);
}

HarnessRecoveryRecord Store::mark_receipts_durable(const std::string& project_id,
                                                   const std::string& thread_id,
                                                   const std::string& message_id,
                                                   const std::string& org_id) {
  return harness_recovery::mark_receipts_durable(project_id, thread_id, message_id, org_id);
}

void Store::remove(const std::string& project_id, const std::string& thread_id,
                   const std::string& message_id, const std::string& org_id) {
  harness_recovery::remove(project_id, thread_id, message_id, org_id);
}

HarnessRecoveryRecord Store::import_legacy(const std::string& project_id,
                                           const std::string& thread_id,
                                           const chat::Message& message, bool receipts_durable,
                                           const std::string& org_id) {
  // The free function takes the message by value, so it works on a copy and the caller's message
  // stays unchanged.
  return harness_recovery::import_legacy(project_id, thread_id, message, receipts_durable, org_id);
}

std::optional<chat::HarnessActionAuthority> Store::action_authority(const std::string& project_id,
                                                                   const std::string& thread_id,
                                                                   const std::string& message_id,
                                                                   const std::string& org_id) {
  return harness_recovery::action_authority(project_id, thread_id, message_id, org_id);
}

namespace {

// Guards the slot's pointer alone, not the operations of the Store it points to.
std::mutex& recovery_slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Store>& recovery_slot() {
  static std::shared_ptr<Store> slot = std::make_shared<Store>();
  return slot;
}

}  // namespace

// The returned copy shares ownership, so a Store that set_store replaces meanwhile lives on until
// its last user lets go.
std::shared_ptr<Store> store() {
  std::lock_guard lock(recovery_slot_mutex());
  return recovery_slot();
}

// The slot is never left null, so callers of store() need no check. The previous Store is moved
// out to the caller, so dropping it there runs its destructor after the mutex is released; passing
// it back in restores it.
std::shared_ptr<Store> set_store(std::shared_ptr<Store> next) {
  std::lock_guard lock(recovery_slot_mutex());
  if (!next) next = std::make_shared<Store>();
  return std::exchange(recovery_slot(), std::move(next));
}

}  // namespace zorv::recovery::harness_recovery
