#pragma once
// The agent-surface seam of the two execute tools, filled with the sandbox run controller.

namespace zorv::app {

// Fills run_execute of the agent-surface seams with run_controller::run_execute: the tool call's
// token ends the run, and the outcome carries its ops when the script returned an "ops" array.
// Call at start-up.
void install_exec_sandbox_seam();

}  // namespace zorv::app
