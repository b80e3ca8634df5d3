#pragma once
// zorv::memory entity files: the folder of a brain entity ("clients/<id>" in the data root,
// shared by clients and talent), how a talent is told from a client by its folder, and the
// read and write of its profile "profile.json" (ClientProfile, pretty JSON). The memory feed is
// the feed store's (feed.hpp).
//
// Failure: ids that fail fsutil::safe_segment are refused with the path-segment error (thrown
// by the reader and the writer); the reader answers nullopt for a profile that exists but cannot
// be read or parsed, and an empty profile for a missing one; the writer throws AppError Io.
// The writer replaces the whole file atomically; callers hold the entity's brain_file_lock
// (distill_lock.hpp) around a load-change-save. The folder functions take no lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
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
void save_profile(std::string_view entity_id, const types::ClientProfile& profile);

}  // namespace zorv::memory
