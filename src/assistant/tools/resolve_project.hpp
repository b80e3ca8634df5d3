#pragma once
// Which project a design or canvas tool call acts on: an explicit file reference in its
// arguments, else the session file that open_file keeps for the process, else the newest project
// of the active organisation; and where inside the project's folder a tool or command may write.
// Any thread; reads the project store on every call (no cache).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "types/cards.hpp"

namespace zorv::first_party_mcp {

// The first usable reference among fileId, filePath, projectId, project_id and project, resolved
// with resolve_file_ref (its failure is final); else the session file when it is still valid
// (Client 409 and the slot emptied when it is not); else the newest card of the active
// organisation (Config when there is none). Throws AppError.
std::string resolve_project(const nlohmann::json& args);

// A project id, a route path or address ending in one, or "project:<id>", else an exact title
// of the active organisation's projects (case ignored). Client 404 (not found), 400 (title of
// several), 403 (another organisation's project). Throws AppError.
std::string resolve_file_ref(std::string_view reference);

// The active organisation's project cards (every project's when none is active), newest first.
// Throws the project store's AppError.
std::vector<types::ProjectCard> active_org_projects();

// Client 400 "\"<relative>\" must be a relative path inside the file's own directory.": the
// refusal of a path that would take a write out of the project folder.
AppError outside_path_error(std::string_view relative);
// `relative` as a path; outside_path_error for an absolute path and any ".." component. "." and a
// leading "~" are ordinary names. Touches nothing. Throws AppError.
std::filesystem::path relative_inside(std::string_view relative);

// The project's folder joined with relative_inside(relative), for files a tool or command writes
// inside it. The project id must be a valid folder name (projects::project_dir_str). Creates
// nothing. Throws AppError.
std::filesystem::path safe_project_relative(std::string_view project_id,
                                            std::string_view relative);

// The project's images folder: projects::project_dir_str of the id joined with "images". Creates
// nothing. Throws the project store's AppError.
std::filesystem::path project_images_dir(std::string_view project_id);

// The session-file slot, shared by the whole process. open_file sets it; the resolvers only read
// it and empty it when its project stopped being valid.
std::optional<std::string> session_file();
void set_session_file(std::optional<std::string> project_id);

// The session file as {"id", "name"} (the project's title) while its project exists and belongs
// to the active organisation; null when the slot is empty, or when it went stale (the slot is then
// emptied, no error). Any thread; never throws for a stale or unreadable project.
nlohmann::json session_file_json();

// Tests only: called with the slot's id after its validity check failed and before the slot is
// emptied (if it still holds that id). An empty function removes the hook.
void set_stale_session_file_hook_for_testing(std::function<void(const std::string&)> hook);

}  // namespace zorv::first_party_mcp
