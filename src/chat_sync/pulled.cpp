/*
 * Applies one chat message, edited here or pulled from elsewhere, to the stored transcript of its
 * thread. Tombstones are consulted before the transcript is loaded, so a late copy cannot bring
 * back something deleted. The message is then merged into the list, and only a merge that changed
 * something is saved and reflected in the thread's entry. Both steps run under one ChatStoreLock.
 */
#include "chat_sync/pulled.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat_sync/legacy_migration.hpp"
#include "chat_sync/posting.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/tombstones.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"

namespace zorv::chat_sync {

namespace {

using Json = nlohmann::json;

}  // namespace

AppliedMessage apply_message_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                                      const chat::ChatMessageWire& message, bool local_edit) {
  // Comes before the tombstones and the transcript are read, so that they are read from the folder
  // as migration leaves it.
  migrate_legacy_unlocked(lock, folder, message.project_id);
  const AppliedMessage unchanged{message.created_at, message.revision, message.revision_id, false};
  const IdSet thread_tombstones = load_thread_tombstones(folder);
  if (thread_tombstones.contains(message.thread_id)) return unchanged;
  const std::string thread_id = effective_thread_id(folder, message.thread_id);
  // The effective id can differ from the one in the message, and a tombstone on either must stop
  // it.
  if (thread_tombstones.contains(thread_id)) return unchanged;
  const fs::path path = thread_path(folder, thread_id);
  if (load_tombstones(folder, thread_id).contains(message.id)) return unchanged;

  Messages list = load_raw(path);
  const Json* existing = nullptr;
  for (const Json& m : list) {
    if (id_of(m) == message.id) {
      existing = &m;
      break;
    }
  }

  std::uint64_t revision = message.revision;
  std::string revision_id = message.revision_id;
  if (local_edit) {
    // A local edit of stored revision 4 becomes 5, and a new local message gets 0. A pulled
    // message keeps the revision and id it came with.
    revision = 0;
    if (existing) {
      const std::uint64_t stored = revision_of(*existing);
      // One more would wrap to 0, the value that is stored as no revision at all.
      if (stored == std::numeric_limits<std::uint64_t>::max()) {
        throw AppError::config("chat message " + message.id + " revision overflow");
      }
      revision = stored + 1;
    }
    revision_id = ids::uuid_v4();
  }

  Json object = wire_to_stored(message);
  object.erase("revision");
  object.erase("revision_id");
  // Revision 0 and an empty id are left out of the stored object, not written as values.
  if (revision != 0) object["revision"] = revision;
  if (!revision_id.empty()) object["revision_id"] = revision_id;
  if (existing) {
    if (auto ts = existing->find("timestamp");
        ts != existing->end() && ts->is_string() && !ts->get_ref<const std::string&>().empty()) {
      // The stored time wins, so an edit does not move the message to another moment; the caller
      // gets this time back too.
      object["timestamp"] = *ts;
    }
  }
  AppliedMessage out;
  if (auto ts = object.find("timestamp"); ts != object.end() && ts->is_string()) {
    out.timestamp = ts->get<std::string>();
  }
  out.revision = revision;
  out.revision_id = revision_id;

  const bool replaced = existing != nullptr;
  existing = nullptr;  // merge_message may move the list's elements
  out.changed = merge_message(list, std::move(object));
  if (!out.changed) return out;
  ensure_thread_at(folder, message.project_id, thread_id);
  save_raw(path, list);
  if (replaced) {
    // A replaced message need not be the latest, so the thread is stamped from the whole list. A
    // new one is stamped from itself, with the time that was stored.
    restamp_thread_from_list(folder, thread_id, list);
  } else {
    chat::ChatMessageWire stamped = message;
    stamped.created_at = out.timestamp;
    stamp_thread_activity_at(folder, thread_id, stamped);
  }
  return out;
}

AppliedMessageChange apply_message_change_at(const fs::path& folder,
                                             const chat::ChatMessageWire& message,
                                             bool is_delete) {
  // Taken before the thread id is resolved and held to the end, so the id cannot change between
  // the lookup and the write.
  ChatStoreLock lock;
  AppliedMessageChange out;
  out.thread_id = effective_thread_id(folder, message.thread_id);
  if (is_delete) {
    // A delete leaves the timestamp of the answer unset.
    out.changed = delete_message_unlocked(lock, folder, message);
    return out;
  }
  const AppliedMessage applied = apply_message_unlocked(lock, folder, message, false);
  out.changed = applied.changed;
  out.timestamp = applied.timestamp;
  return out;
}

}  // namespace zorv::chat_sync
