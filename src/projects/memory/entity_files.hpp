#pragma once
// zorv::memory entity files: the folder of a brain entity ("clients/<id>" in the data root,
// shared by clients and talent) and how a talent is told from a client by its folder. The
// profile is the profile module's (profile.hpp), the memory feed the feed store's (feed.hpp).
//
// Failure: ids that fail fsutil::safe_segment are refused with the path-segment error. The
// folder functions take no lock.

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace zorv::memory {

inline constexpr std::string_view kClientsDir = "clients";
inline constexpr std::string_view kClientRowFile = "client.json";
inline constexpr std::string_view kTalentRowFile = "talent.json";
inline constexpr std::string_view kProfileFile = "profile.json";

// data_root() / "clients" / id, the id as passed, after the path-segment check (its error
// otherwise). Creates "clients" with its missing parents when it is missing (an Io error when
// that fails), never the entity's own folder; looks nothing up.
[[nodiscard]] std::expected<std::filesystem::path, AppError> client_dir(std::string_view entity_id);
// client_dir when the entity's folder exists; Client 404 "Memory of <id> not found" otherwise,
// so that a late learning step never brings a deleted entity's folder back.
[[nodiscard]] std::expected<std::filesystem::path, AppError> existing_entity_dir(
    std::string_view entity_id);
// root / "clients" / id, for callers that hold an id already checked: no check, no creation.
std::filesystem::path client_dir_in(const std::filesystem::path& root, std::string_view entity_id);
// True when the entity's folder holds "talent.json" (whatever else it holds, "client.json"
// too); false for every failure, an id that fails the path-segment check included.
bool entity_is_talent(std::string_view entity_id);

}  // namespace zorv::memory
