#pragma once
// reveal_export: a file an export wrote into the project folder shown in the desktop's file
// browser (share::reveal_in_finder). Copies and moves nothing. Runs on the dispatcher's blocking
// pool; any thread; no state.

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// `path`, else `file` (each trimmed, used only when not blank), joined to the project folder by
// safe_project_relative; Client 404 when nothing is there (links followed; a folder passes), and
// then nothing is started. Answers {fileId, note, path, revealed}. Throws AppError (the opener's
// Io error unchanged when the file browser cannot be started).
nlohmann::json h_reveal_export(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
