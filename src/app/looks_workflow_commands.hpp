#pragma once
// Handlers of the documents beside the board: the Looks page graph (looks_graph_load_cmd,
// looks_graph_save_cmd) and the recommended ComfyUI workflow file (recommended_workflow_cmd).
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_looks_workflow_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
