/*
 * Records deletions as files, so that a deleted thread or message stays deleted when an older copy
 * of it is saved again. A marker is named by the digest of its id and holds the id as a JSON
 * string, which lets a reader check one against the other. The two delete functions write the
 * tombstone before they touch the transcript, so a stop in between leaves the item already hidden
 * from readers. Reads are strict: a damaged marker raises an error, because skipping it would
 * bring a deleted item back.
 */
#include "chat_sync/tombstones.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "chat_sync/internal/store_files.hpp"
#include "chat_sync/legacy_migration.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::chat_sync {

namespace {

fs::path thread_tombstones_dir(const fs::path& folder) {
  return folder / "chats" / ".thread-tombstones";
}

// Hashing gives a name of fixed length from hex digits alone, so an id with slashes or of great
// length still makes a usable file name.
fs::path marker_path_in(const fs::path& dir, std::string_view id) {
  return dir / (hash::sha256_hex(id) + ".json");
}

std::string read_marker_string(const fs::path& path) {
  auto s = json::from_text<std::string>(internal::read_file_bytes(path));
  if (!s) throw s.error().to_app_error();
  return std::move(*s);
}

// The marker files of a folder: regular files named *.json. An entry that cannot be read fails.
std::vector<fs::path> marker_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) throw AppError::from_error_code(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    const bool regular = it->is_regular_file(ec);
    if (ec) throw AppError::from_error_code(ec);
    if (regular && it->path().extension() == ".json") out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check at its top can run. Without this check a listing cut short would pass for a complete one
  // and tombstones would be missed.
  if (ec) throw AppError::from_error_code(ec);
  return out;
}

}  // namespace

// The id is checked first because it becomes part of the file name as it stands, unlike the hashed
// ids of the markers.
fs::path tombstones_path(const fs::path& folder, std::string_view thread_id) {
  check_thread_id(thread_id);
  return folder / "chats" / ("." + std::string(thread_id) + ".tombstones.json");
}

fs::path tombstone_markers_dir(const fs::path& folder, std::string_view thread_id) {
  check_thread_id(thread_id);
  return folder / "chats" / ".tombstones" / std::string(thread_id);
}

bool marker_matches_id(const fs::path& marker, std::string_view id) {
  if (!marker.has_stem()) return false;
  const std::string stem = marker.stem().native();
  if (!text::is_valid_utf8(stem)) return false;
  return stem == hash::sha256_hex(id);
}

bool add_thread_tombstone(const fs::path& folder, std::string_view thread_id) {
  if (thread_id == kGeneralThread) return false;
  check_thread_id(thread_id);
  const fs::path dir = thread_tombstones_dir(folder);
  const fs::path path = marker_path_in(dir, thread_id);
  // Existence is enough here; what the marker holds is verified when load_thread_tombstones reads
  // it.
  if (internal::is_file(path)) return false;
  internal::make_dirs(dir);
  internal::check(fsutil::write_atomic(path, json::to_compact(std::string(thread_id))));
  return true;
}

IdSet load_thread_tombstones(const fs::path& folder) {
  IdSet out;
  const fs::path dir = thread_tombstones_dir(folder);
  // No folder means that no thread has been deleted yet, which is not an error.
  if (!internal::is_dir(dir)) return out;
  for (const fs::path& file : marker_files(dir)) {
    std::string id = read_marker_string(file);
    if (id.empty() || id == kGeneralThread)
      throw AppError::config("invalid chat thread tombstone marker");
    if (!marker_matches_id(file, id))
      throw AppError::config("mismatched chat thread tombstone marker");
    out.insert(std::move(id));
  }
  return out;
}

// Returns the union of list file and markers, so an id found in just one of them still counts as
// deleted. An empty id in the list is skipped, while an empty marker is an error.
IdSet load_tombstones(const fs::path& folder, std::string_view thread_id) {
  IdSet out;
  const fs::path list = tombstones_path(folder, thread_id);
  auto loaded = fsutil::load_present_or_err(
      list, [](std::string_view bytes) -> std::expected<std::vector<std::string>, AppError> {
        auto ids = json::from_text<std::vector<std::string>>(bytes);
        if (!ids) return std::unexpected(ids.error().to_app_error());
        return std::move(*ids);
      });
  if (!loaded) throw std::move(loaded.error());
  if (*loaded) {
    for (std::string& id : **loaded) {
      if (!id.empty()) out.insert(std::move(id));
    }
  }
  const fs::path markers = tombstone_markers_dir(folder, thread_id);
  if (!internal::is_dir(markers)) return out;
  for (const fs::path& file : marker_files(markers)) {
    std::string id = read_marker_string(file);
    if (id.empty()) throw AppError::config("empty chat tombstone marker");
    if (!marker_matches_id(file, id)) throw AppError::config("mismatched chat tombstone marker");
    out.insert(std::move(id));
  }
  return out;
}

// The list file is replaced as a whole by the given ids, so callers load the current set, add to
// it and pass all of it. Markers go first: if the work stops before the list is saved,
// load_tombstones still finds the new ids through them.
void save_tombstones(const fs::path& folder, std::string_view thread_id, const IdSet& ids) {
  if (ids.empty()) return;
  const fs::path list = tombstones_path(folder, thread_id);
  internal::make_dirs(list.parent_path());
  const fs::path markers = tombstone_markers_dir(folder, thread_id);
  internal::make_dirs(markers);
  std::vector<std::string> sorted;
  sorted.reserve(ids.size());
  for (const std::string& id : ids) {
    if (id.empty()) continue;  // an empty id names no message; its marker would be invalid
    const fs::path marker = marker_path_in(markers, id);
    if (!internal::is_file(marker))
      internal::check(fsutil::write_atomic(marker, json::to_compact(id)));
    sorted.push_back(id);
  }
  // The set iterates in no fixed order; sorting makes equal sets produce the same file.
  std::sort(sorted.begin(), sorted.end());
  internal::check(fsutil::save_with_backup(list, json::to_pretty(sorted)));
}

bool delete_thread_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                            const chat::ChatThread& thread) {
  migrate_legacy_unlocked(lock, folder, thread.project_id);
  check_thread_id(thread.id);
  if (thread.id == kGeneralThread) return false;

  ThreadRows rows = try_load_threads_at(folder);
  const std::size_t before = rows.size();
  std::erase_if(rows, [&](const chat::ChatThread& r) { return r.id == thread.id; });
  const fs::path transcript = thread_path(folder, thread.id);
  // Read before the transcript is emptied, since the return value depends on whether it held
  // messages.
  const Messages messages = load_raw(transcript);
  // Marked as deleted before the files go: if the removal fails later, load_thread already answers
  // with an empty list.
  const bool created = add_thread_tombstone(folder, thread.id);
  if (internal::is_file(transcript)) {
    save_raw(transcript, {});
    internal::check(fsutil::remove_file_durable(transcript));
  }
  // The index is rewritten just when a row was dropped, for example when three rows became two.
  if (rows.size() != before) {
    save_threads_at(folder, rows);
    return true;
  }
  return created || !messages.empty();
}

bool delete_thread_at(const fs::path& folder, const chat::ChatThread& thread) {
  // Held until the return, so the whole delete runs under one lock.
  ChatStoreLock lock;
  return delete_thread_unlocked(lock, folder, thread);
}

bool delete_message_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                             const chat::ChatMessageWire& message) {
  migrate_legacy_unlocked(lock, folder, message.project_id);
  // The thread's own tombstone already hides its messages, so no message tombstone is added.
  if (load_thread_tombstones(folder).contains(message.thread_id)) return false;
  // A message without an id is matched by nothing; an empty marker would make every later read
  // of the thread's tombstones fail.
  if (message.id.empty()) return false;
  // The tombstone files, the transcript and the row below all use this mapped id; mixing in the
  // raw one would split a thread's data over two names.
  const std::string thread = effective_thread_id(folder, message.thread_id);
  IdSet ids = load_tombstones(folder, thread);
  // The id is tombstoned even if the transcript does not hold it, so a copy saved later is
  // filtered out by save_thread_unlocked.
  const bool added = ids.insert(message.id).second;
  if (added) save_tombstones(folder, thread, ids);

  const fs::path transcript = thread_path(folder, thread);
  Messages list = load_raw(transcript);
  // Erases each copy that carries the id, not just the first.
  const std::size_t removed =
      std::erase_if(list, [&](const nlohmann::json& m) { return id_of(m) == message.id; });
  if (removed == 0) {
    // A stop after the transcript was saved left the row counting the message: a rerun fixes it.
    restamp_thread_from_list(folder, thread, list);
    return added;
  }
  save_raw(transcript, list);
  restamp_thread_from_list(folder, thread, list);
  return true;
}

}  // namespace zorv::chat_sync
