#pragma once
// Handlers of the sync commands the front end calls: sync_paused_workspaces_cmd (the workspaces
// whose sync the server refused), sync_now_cmd (one manual sync pass) and
// sync_resume_workspace_cmd (lifts a pause, then a full pass); both passes announce
// "sync-changed" on success. Register before the first call.

namespace zorv::app {

class Dispatcher;

void register_sync_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
