#pragma once
// zorv::registry projects: the project rows of the registry together with their folders
// ("projects/<id>" under the data root, or a legacy "<id>" folder directly in it): creation,
// patching, look-up by id, the active-organisation check, small questions about clients and
// organisations, the unique-title rule, and the project cards listed for the front end.
//
// Failures throw AppError: Client 404 "Project {} not found", Client 403 "That project does not
// belong to the active workspace.", Config "Give the project a name." and "A project named "{}"
// already exists. Choose a different name.", the path-segment error for an id that cannot be a
// folder name, and the registry's own errors. Creation and patching run their registry cycle
// under the ownership lock; look-ups and listing take no lock. Any thread may call these.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "types/cards.hpp"
#include "types/registry.hpp"

namespace zorv::registry {

// The project's identity file (its registry row), in its folder.
inline constexpr std::string_view kProjectFile = "project.json";

// data_root() / "projects", created with its parents when missing (AppError Io when it cannot).
std::filesystem::path projects_dir();
// The project's folder: projects/<id> when anything exists there, else the legacy <id> in the
// data root when that exists, else projects/<id>. Never reads the registry, creates only the
// projects root. Refuses ids that fail safe_segment or name one of the data root's own entries.
std::filesystem::path project_dir_path(std::string_view id);
std::string project_dir_str(std::string_view id);

// A copy of the registry row (404 when none).
types::Project get_project(std::string_view id);
// The project unchanged when its organisation is the active one (both absent, or equal);
// otherwise 403.
types::Project require_active_org(types::Project project);
// As require_active_org, against the active organisation the caller read itself.
types::Project require_org(types::Project project, const std::optional<std::string>& active_org);
types::Project require_project_in_active_org(std::string_view id);

// These answer nothing or an empty list also when the registry cannot be read.
std::optional<std::string> client_for_project(std::string_view id);
std::vector<std::string> project_ids_in_org(std::string_view org_id);
std::vector<std::string> project_ids_for_client(std::string_view client_id);

// Titles match when equal after trimming, ignoring ASCII case. "default" may be used once per
// client, once per talent and once among projects with neither; every other title once in the
// whole registry.
bool title_taken(const types::Registry& registry, std::string_view title,
                 std::optional<std::string_view> exclude_id,
                 std::optional<std::string_view> client_id,
                 std::optional<std::string_view> talent_id);
bool is_default_title(std::string_view title);

// A new project with a fresh id: its folder (images, exports, .telemetry, .partial), BRIEF.md,
// media policy (keep_local false), project.json and registry row; in the given organisation,
// else the registry's first one, else none. The title is checked before anything is created,
// and again under the ownership lock. An id already used by a registry row or by a folder under
// projects, the data root or the trash is never taken.
types::Project create_project_inner(std::string_view title, std::optional<std::string_view> org_id,
                                    bool needs_default_rename);
// Applies a patch from the front end: "title" (trimmed, unique), "needs_default_rename",
// "status" (stored as sent), "client_id" (a string sets it and must name a client of the
// project's organisation; any other value clears it), "cover" (a string sets it and must name a
// file in the project's images). Sets updated_at, rewrites project.json, saves the registry.
types::Project update_project(std::string_view id, const nlohmann::json& patch);

// One chip per listed id that names a talent of the registry (the first with that id).
std::vector<types::ProjectTalentChip> talent_chips(const std::vector<std::string>& talent_ids,
                                                   const types::Registry& registry);
// The cards of every project, or of one organisation's, newest updated_at first (stable).
// Shared and never changed: the list built for the registry as parsed now and the data root's
// entries as they are now, reused while neither has changed.
std::shared_ptr<const std::vector<types::ProjectCard>> list_projects(
    std::optional<std::string_view> org_id);
// Drops the kept card lists (with the registry cache, on account transitions).
void forget_project_cards() noexcept;
// The cards list_projects builds, from a registry already loaded.
std::vector<types::ProjectCard> project_cards(const types::Registry& registry,
                                              std::optional<std::string_view> org_id);

}  // namespace zorv::registry
