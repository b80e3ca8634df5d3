#pragma once
// Tombstones of a chat context: the deleted thread ids (one marker file each under
// chats/.thread-tombstones) and, per thread, the deleted message ids (the list file
// chats/.<thread>.tombstones.json and one marker each under chats/.tombstones/<thread>), read
// together as one set. Nothing ever removes a tombstone. Also the two deletes of the store.
//
// Every function throws AppError. They run under the chat store lock: the *_unlocked ones take
// it as an argument, delete_thread_at takes it itself, the others expect the caller to hold it.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "chat/thread_records.hpp"
#include "chat_sync/contexts.hpp"

namespace zorv::chat_sync {

using IdSet = std::unordered_set<std::string>;

// chats/.<thread id>.tombstones.json and chats/.tombstones/<thread id>; the thread id must pass
// the check of thread_path.
fs::path tombstones_path(const fs::path& folder, std::string_view thread_id);
fs::path tombstone_markers_dir(const fs::path& folder, std::string_view thread_id);
// True when the file name's stem is the lower-case hex SHA-256 digest of `id`.
bool marker_matches_id(const fs::path& marker, std::string_view id);

// False for "general" or when the tombstone exists already.
bool add_thread_tombstone(const fs::path& folder, std::string_view thread_id);
IdSet load_thread_tombstones(const fs::path& folder);
IdSet load_tombstones(const fs::path& folder, std::string_view thread_id);
// Writes the markers that are missing, then the whole list file. An empty set writes nothing.
void save_tombstones(const fs::path& folder, std::string_view thread_id, const IdSet& ids);

// Reads `id` and `project_id` of the thread. True when a row went, a tombstone was created or
// the transcript held messages.
bool delete_thread_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                            const chat::ChatThread& thread);
bool delete_thread_at(const fs::path& folder, const chat::ChatThread& thread);
// Reads `id`, `project_id` and `thread_id`. True when the id was newly tombstoned or messages
// left the transcript. A message without an id deletes nothing.
bool delete_message_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                             const chat::ChatMessageWire& message);

}  // namespace zorv::chat_sync
