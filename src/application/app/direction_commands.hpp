#pragma once
// Handlers of the Looks screen's direction commands over the direction store
// (directions/directions_store.hpp): list_directions_cmd, save_direction_from_template_cmd,
// rename_direction_cmd, set_direction_overrides_cmd, delete_direction_cmd and
// delete_direction_if_fingerprint_cmd. Each runs at once on the command lane; `workspaceId` is the
// project id. Looks are answered in their command form. The two deletes hold the project-origin
// guard (generation, project of the active organisation, expected organisation) while the store
// deletes.
//
// compile_direction_cmd runs as a task: the conversation excerpt compiled into a look by the
// managed Orchestrator's model client (direction::compile_direction_with_retry) and saved as a new
// look of the project. It takes the account generation when it starts, requires the project in
// the registry before the model is called, holds no account write while the model answers and
// saves under a write for that same generation (the account error, and no file, when the account
// changed meanwhile). It cannot be cancelled and has no time limit beyond the client's.
//
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_direction_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
