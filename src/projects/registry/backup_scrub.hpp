#pragma once
// zorv::registry backup scrub: removes one deleted entity (a project, client or talent
// incarnation) and the links its organisation's rows hold to it from every backup of the
// registry file, so that a recovery from a backup cannot bring it back.
//
// The caller holds the registry ownership lock. Throws AppError: the path-segment error of a bad
// id, Io / Json for an unreadable backup, Config for an unknown entity type or a backup where the
// id belongs to a newer incarnation (that backup and older ones stay untouched).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::registry {

// Answers the number of backups rewritten.
std::uint32_t scrub_registry_backups_for_deleted_entity(const std::filesystem::path& registry_file,
                                                        std::string_view entity_type,
                                                        std::string_view id,
                                                        const std::optional<std::string>& org_id,
                                                        std::string_view created_at);

}  // namespace zorv::registry
