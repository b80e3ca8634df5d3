#pragma once
// zorv::registry organisations (the front end's workspaces): creating, renaming, joining,
// removing and listing the organisation rows of the registry, their avatar look, and the
// optional picture file kept in "orgs/<id>" under the data root.
//
// Every row change runs as one cycle under the registry ownership lock (load, change,
// save_registry); activity entries and sync upserts follow the release (delete_org writes its
// entry before). Failures throw AppError; the refusals the user can act on are Client errors:
// 400 "Workspace name required", "Workspace id required", "Unknown workspace look" and
// 404 "Workspace not found". Name and id checks run before the lock and touch nothing.
// Picture operations take no lock. Any thread may call these.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/registry.hpp"

namespace zorv::registry {

// A new organisation named by the trimmed name, made unique ("Studio 2", "Studio 3" ...) among
// the existing names compared trimmed and lower-cased.
types::Org create_org(std::string_view name);
// Gives the trimmed name to the organisation with this id (byte for byte). An id that names no
// organisation changes nothing and is no error; the "org.renamed" entry is written either way.
void rename_org(std::string_view id, std::string_view name);
// The organisation with the trimmed id, added when missing (named by the trimmed name, or
// "Shared workspace"); an existing row comes back unchanged.
types::Org join_org(std::string_view id, std::string_view name);
// Removes the rows with the trimmed id from this computer only: projects, clients and talent
// keep their org_id, and the folder, picture and activity log stay.
void delete_org(std::string_view id);
// The registry's organisations in stored order.
std::vector<types::Org> list_orgs();
// The trimmed `org_id` when it names an organisation of `registry`; else Client 404
// "Workspace <trimmed id> not found". What new projects, clients and talent are created in.
std::string require_known_org(const types::Registry& registry, std::string_view org_id);
// Sets the avatar look: a shape of "nub", "sun", "boxy", "round", "cloud", "organic" and a
// palette of 7 to 64 bytes beginning "dither-", both trimmed.
types::Org set_org_avatar(std::string_view id, std::string_view shape, std::string_view palette);

// data_root() / "orgs" / id; throws the path-segment error for an id that cannot be a folder
// name. Creates nothing.
std::filesystem::path org_dir(std::string_view id);
// The picture file ("picture." and png, jpg, jpeg, webp or gif, first in that order) as text,
// or nothing (also for an id that org_dir refuses).
std::optional<std::string> org_picture(std::string_view id);
// Replaces the picture with `bytes` (the extension from the file name, lower-cased; anything
// but png, jpg, jpeg, webp and gif becomes png), queues its upload and returns its path.
std::string set_org_picture(std::string_view id, std::string_view file_name,
                            std::span<const std::uint8_t> bytes);
// Removes every picture file; never fails.
void clear_org_picture(std::string_view id) noexcept;

}  // namespace zorv::registry
