#pragma once
// Which project a design or canvas tool call acts on: an explicit file reference in its
// arguments, else the session file that open_file keeps for the process, else the newest project
// of the active organisation. Any thread; reads the project store on every call (no cache).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The session-file slot, shared by the whole process. open_file sets it; the resolvers only read
// it and empty it when its project stopped being valid.
std::optional<std::string> session_file();
void set_session_file(std::optional<std::string> project_id);

}  // namespace zorv::first_party_mcp
