#pragma once
// zorv::memory entity files: where a client's or talent's memory lives ("clients/<id>" in the
// data root, shared by clients and talent) and the reads and writes of its two documents, the
// profile "profile.json" (ClientProfile, pretty JSON) and the memory feed "memory.jsonl" (one
// compact MemoryItem per line, oldest first).
//
// Failure: ids that fail fsutil::safe_segment throw the path-segment error; the readers answer
// nullopt for a document that exists but cannot be read or parsed, and an empty document for a
// missing one; the writers throw AppError Io. Writers replace the whole file atomically; callers
// hold the entity's memory-feed lock (distill_lock.hpp) around a read-change-write.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::memory {

// data_root() / "clients" / id. Creates nothing.
std::filesystem::path entity_dir(std::string_view entity_id);

std::optional<types::ClientProfile> load_profile(std::string_view entity_id);
std::optional<std::vector<types::MemoryItem>> read_memory_feed(std::string_view entity_id);

void save_profile(std::string_view entity_id, const types::ClientProfile& profile);
void write_memory_feed(std::string_view entity_id, const std::vector<types::MemoryItem>& items);

}  // namespace zorv::memory
