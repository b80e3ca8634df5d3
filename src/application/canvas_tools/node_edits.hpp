#pragma once
// The node edits of zorv-design: delete, rename (a photo's image file follows its name), move,
// duplicate (with connections, moodboard groups and stacking order) and retext board items in
// batches, and the acknowledgement finish_working_on_nodes. Every entry of a batch is checked
// before the board is read; the first bad one refuses the whole call. One board read and at
// most one save per call (delete_nodes saves through batch_delete_items; each photo rename saves
// on its own). Unknown ids are listed under `missing`. A board saved by someone else between the
// read and the save refuses the call with the store's 409, and nothing of it is stored.
// Handlers throw AppError; any thread; no lock of their own.

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

nlohmann::json h_delete_nodes(const nlohmann::json& args);
nlohmann::json h_rename_nodes(const nlohmann::json& args);
nlohmann::json h_move_nodes(const nlohmann::json& args);
nlohmann::json h_duplicate_nodes(const nlohmann::json& args);
nlohmann::json h_set_text_content(const nlohmann::json& args);
nlohmann::json h_finish_working_on_nodes(const nlohmann::json& args);

void add_node_edit_handlers(first_party_mcp::HandlerFamilyTable& table);

// Tests only: called with the project id after an edit read the board and before it saves it.
// An empty function removes the hook.
void set_node_edit_before_save_hook_for_testing(std::function<void(std::string_view)> hook);

}  // namespace zorv::canvas_tools
