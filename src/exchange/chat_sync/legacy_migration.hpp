#pragma once
// The legacy one-file chat history (chat-history.json in a context folder) turned into the
// context's thread "general", the file kept as chat-history.json.bak. Idempotent: messages
// without an id get a deterministic one, and the merge by id keeps one copy of each.

#include <filesystem>
#include <string>
#include <string_view>

#include "chat_sync/contexts.hpp"

namespace zorv::chat_sync {

// "legacy-" and the hex SHA-256 over the six length-prefixed parts of a message without an id.
std::string legacy_message_id(std::string_view context_id, std::size_t position,
                              std::string_view role, std::string_view timestamp,
                              std::string_view content);

// True when a legacy file was migrated and renamed. Throws AppError; the legacy file then stays
// and the next call repeats the migration.
bool migrate_legacy_unlocked(const ChatStoreLock& lock, const fs::path& folder,
                             std::string_view context_id);

}  // namespace zorv::chat_sync
