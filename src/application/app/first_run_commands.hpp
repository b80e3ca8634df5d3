#pragma once
// Handlers of the update and first-run commands: check_app_update_cmd (the update check for this
// program's version), append_update_error_log_cmd (answers null), and list_leftover_installers_cmd
// and trash_leftover_installers_cmd, thin adapters over the first-run cleanup. Call once at
// start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_first_run_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
