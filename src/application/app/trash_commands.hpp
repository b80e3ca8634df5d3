#pragma once
// Handlers of the trash commands: delete_project_cmd (project-origin guard on the live project),
// restore_project_cmd and purge_project_cmd (trashed-project guard on the trashed copy) and
// list_trash_cmd (account-origin guard). Each holds its account write until the project store
// has answered. Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_trash_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
