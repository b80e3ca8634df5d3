/*
 * Loads and saves a project's shot lists as one JSON document and refuses saves based on outdated
 * content. Both save functions open an account write, take write_lock(), compare the stored lists
 * with what the caller knew, write, and return the new revision for the caller's next save.
 * save_inner writes through the sync intents, while save_silent_if_revision_checked writes the
 * file directly. Failures leave the public functions as thrown AppError values.
 */
#include "shotlist/store.hpp"

#include <filesystem>
#include <utility>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::shotlist {

namespace {

using Lists = std::vector<types::Shotlist>;

// Turns the JSON reader's error into an AppError, the error type that read_stored passes on.
std::expected<Lists, AppError> parse(std::string_view bytes) {
  auto lists = json::from_text<Lists>(bytes);
  if (!lists) return std::unexpected(lists.error().to_app_error());
  return std::move(*lists);
}

// The stored lists, or the read error (a missing or unreadable-as-lists file is none).
std::expected<Lists, AppError> read_stored(const std::string& file) {
  auto loaded = fsutil::load_or_recover(std::filesystem::path(file), parse);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The outer layer carries a read failure and the inner one tells whether there was a document;
  // no document counts as an empty list.
  return *loaded ? std::move(**loaded) : Lists{};
}

// The callers keep the returned object in a local declared before the lock guard, so it outlives
// the lock and ends last.
account_boundary::AccountWrite open_write() {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

// Lists whose updated_at does not parse are passed over; the result is empty when none parses.
std::optional<SystemTime> newest(const Lists& lists) {
  std::optional<SystemTime> out;
  for (const types::Shotlist& list : lists) {
    const auto t = timefmt::parse_rfc3339(list.updated_at);
    if (t && (!out || *t > *out)) out = t;
  }
  return out;
}

std::size_t shot_count(const Lists& lists) {
  std::size_t n = 0;
  for (const types::Shotlist& list : lists) n += list.shots.size();
  return n;
}

AppError stale() { return AppError::client(409, std::string(kStaleSave)); }

}  // namespace

// One mutex serves all projects. It is not recursive, so code called while it is held, such as
// write_lists, must not take it again.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

std::string path(std::string_view project_id) {
  return (std::filesystem::path(registry::project_dir_str(project_id)) / kFileName).string();
}

std::vector<types::Shotlist> load(std::string_view project_id) {
  auto stored = read_stored(path(project_id));
  if (!stored) throw std::move(stored.error());
  return std::move(*stored);
}

ShotlistsDocument load_document(std::string_view project_id) {
  ShotlistsDocument doc;
  doc.lists = load(project_id);
  doc.revision = document_revision(doc.lists);
  return doc;
}

// Hashes the compact JSON of the lists in memory, so file formatting has no effect, while a
// changed field value or a different list order gives a new revision.
std::string document_revision(const std::vector<types::Shotlist>& lists) {
  return "sha256:" + hash::sha256_hex(json::to_compact(lists));
}

// A fallback for callers that send no revision. Newest timestamps decide first: stored 10:00
// against incoming 09:59 is stale, equal times are not. If only one side has a readable time, that
// side wins. With none, an empty save or one with fewer shots is stale, such as 3 against 5.
bool is_stale_without_revision(const std::vector<types::Shotlist>& stored,
                               const std::vector<types::Shotlist>& incoming) {
  if (stored.empty()) return false;
  const auto stored_newest = newest(stored);
  const auto incoming_newest = newest(incoming);
  if (stored_newest && incoming_newest) return *incoming_newest < *stored_newest;
  if (stored_newest) return true;
  if (incoming_newest) return false;
  return incoming.empty() || shot_count(incoming) < shot_count(stored);
}

std::string save_inner(std::string_view project_id, const std::vector<types::Shotlist>& lists,
                       const std::optional<std::string>& expected_revision) {
  auto write = open_write();
  const std::string file = path(project_id);
  std::lock_guard lock(write_lock());
  // An unreadable stored file cannot be compared: the save replaces it.
  if (auto stored = read_stored(file)) {
    // A given revision takes precedence over the timestamp check. For a missing file it is
    // compared with the revision of an empty list.
    const bool is_stale = expected_revision ? document_revision(*stored) != *expected_revision
                                            : is_stale_without_revision(*stored, lists);
    if (is_stale) throw stale();
  }
  const std::string bytes = json::to_pretty(lists);
  registry::neighbours().intents->persist(project_id, kDocumentKind, file, bytes);
  return document_revision(lists);
}

std::string save_silent_if_revision_checked(std::string_view project_id,
                                            const std::vector<types::Shotlist>& lists,
                                            std::string_view expected_revision,
                                            const std::function<void()>& guard) {
  auto write = open_write();
  const std::string file = path(project_id);
  std::lock_guard lock(write_lock());
  // Runs under the lock and before anything is read or written, so a guard that throws leaves the
  // document untouched.
  guard();
  auto stored = read_stored(file);
  // Unlike save_inner, a stored file that cannot be read stops this save.
  if (!stored) throw std::move(stored.error());
  if (document_revision(*stored) != expected_revision) throw stale();
  write_lists(file, lists);
  return document_revision(lists);
}

// Takes no lock itself; save_silent_if_revision_checked calls it with write_lock() already held.
void write_lists(const std::string& file, const std::vector<types::Shotlist>& lists) {
  auto status = fsutil::save_with_backup(std::filesystem::path(file), json::to_pretty(lists));
  if (!status) throw std::move(status.error());
}

// Holds the same lock as the saves, so reconciling cannot interleave with a save's compare and
// write.
bool reconcile_sync_intent(std::string_view project_id) {
  std::lock_guard lock(write_lock());
  return registry::neighbours().intents->reconcile_locked(project_id, kDocumentKind);
}

}  // namespace zorv::shotlist
