#pragma once
// get_editor_state of zorv-canvas: the session file (never a file named in the arguments), the
// number of the active organisation's files, a summary of the session file's board, the engines
// the agent may name and, on request, the JSON schema of a board item. Never fails: what cannot
// be read is left null, zero or out. Any thread; writes nothing (a stale session file is
// emptied as every reader of the slot does).

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

// The fixed schema of one board item in its snake-case JSON form.
nlohmann::json board_item_schema();

nlohmann::json h_get_editor_state(const nlohmann::json& args);

void add_editor_state_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
