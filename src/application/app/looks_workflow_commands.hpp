#pragma once
// Handlers of the documents beside the board: the Looks page graph (looks_graph_load_cmd,
// looks_graph_save_cmd), the workflow run history (list_workflow_runs_cmd,
// append_workflow_run_cmd, under the active-project guard for one store call, with the
// "WorkflowRun" reader), the workflow templates (list_workflow_templates_cmd,
// save_workflow_template_cmd, delete_workflow_template_cmd, under the same guard) and the
// recommended ComfyUI workflow file (recommended_workflow_cmd).
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_looks_workflow_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
