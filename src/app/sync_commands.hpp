#pragma once
// Handlers of the sync commands the front end calls: sync_paused_workspaces_cmd (the workspaces
// whose sync the server refused). Register before the first call.

namespace zorv::app {

class Dispatcher;

void register_sync_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
