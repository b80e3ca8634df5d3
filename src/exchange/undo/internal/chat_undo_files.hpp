#pragma once
// The file steps of the chat undo registry, for the registry itself and its tests. Every one of
// them runs only while registry_lock() is held; none takes a lock of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "types/registry.hpp"
#include "undo/chat_undo.hpp"

namespace zorv::undo::chat_undo::internal {

namespace fs = std::filesystem;

// The one lock of both files.
std::mutex& registry_lock();

fs::path registry_path();  // data_root() / kRegistryFile
fs::path consumed_path();  // data_root() / kConsumedFile

// A hash of a row's identity (row id, project id, organisation, project created_at).
std::uint64_t identity_hash(const ChatUndoEntry& entry);
std::uint64_t identity_hash(const ConsumedUndoRow& row);

// The ledger as read, with the hashes of its identities in a set, once per call; a hash found
// there is confirmed against the rows themselves.
struct ConsumedLedger {
  std::vector<ConsumedUndoRow> rows;
  std::unordered_set<std::uint64_t> hashes;
};

// The ledger (empty without a file and backups); its read error is thrown.
ConsumedLedger load_consumed();
bool is_consumed(const ChatUndoEntry& entry, const ConsumedLedger& ledger);
// Adds the entry's identity to the ledger on disk (nothing when it is there already) and to
// `ledger`, which is the ledger as last read under the same hold of the lock.
void record_consumed(const ChatUndoEntry& entry, ConsumedLedger& ledger);

// The live rows of the registry file at `path` and the ledger they were filtered by.
struct LiveRows {
  std::vector<ChatUndoEntry> rows;
  ConsumedLedger ledger;
};
LiveRows load_visible_in(const fs::path& path);

// One registry read for the visibility checks of one call; none when it could not be read,
// which makes every row invisible.
class Projects {
 public:
  const types::Project* find(std::string_view project_id);

 private:
  bool loaded_ = false;
  std::shared_ptr<const types::Registry> registry_;
};
// Whether the live row is visible to the organisation.
bool belongs_to_org(const ChatUndoEntry& entry, const std::optional<std::string>& org_id,
                    Projects& projects);

// The rows as the registry file holds them (pretty, two spaces, no final line break).
void save_in(const fs::path& path, const std::vector<ChatUndoEntry>& rows);

}  // namespace zorv::undo::chat_undo::internal
