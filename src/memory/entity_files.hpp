#pragma once
// zorv::memory entity files: the folder of a brain entity ("clients/<id>" in the data root,
// shared by clients and talent), how a talent is told from a client by its folder, and the
// reads and writes of its two documents, the profile "profile.json" (ClientProfile, pretty JSON)
// and the memory feed "memory.jsonl" (one compact MemoryItem per line, oldest first).
//
// Failure: ids that fail fsutil::safe_segment are refused with the path-segment error (thrown
// by the readers and writers); the readers answer nullopt for a document that exists but cannot
// be read or parsed, and an empty document for a missing one; the writers throw AppError Io.
// Writers replace the whole file atomically; callers hold the entity's memory-feed lock
// (distill_lock.hpp) around a read-change-write. The folder functions take no lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::memory {

inline constexpr std::string_view kClientsDir = "clients";
inline constexpr std::string_view kClientRowFile = "client.json";
inline constexpr std::string_view kTalentRowFile = "talent.json";
inline constexpr std::string_view kProfileFile = "profile.json";

// data_root() / "clients" / id, the id as passed, after the path-segment check (its error
// otherwise). Creates "clients" with its missing parents when it is missing (an Io error when
// that fails), never the entity's own folder; looks nothing up.
[[nodiscard]] std::expected<std::filesystem::path, AppError> client_dir(std::string_view entity_id);
// root / "clients" / id, for callers that hold an id already checked: no check, no creation.
std::filesystem::path client_dir_in(const std::filesystem::path& root, std::string_view entity_id);
// True when the entity's folder holds "talent.json" (whatever else it holds, "client.json"
// too); false for every failure, an id that fails the path-segment check included.
bool entity_is_talent(std::string_view entity_id);

std::optional<types::ClientProfile> load_profile(std::string_view entity_id);
std::optional<std::vector<types::MemoryItem>> read_memory_feed(std::string_view entity_id);

void save_profile(std::string_view entity_id, const types::ClientProfile& profile);
void write_memory_feed(std::string_view entity_id, const std::vector<types::MemoryItem>& items);

}  // namespace zorv::memory
