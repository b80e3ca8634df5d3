#pragma once
// Handlers of the project commands: create_project, update_project, get_project_dir_cmd and
// set_project_cover (list_projects is the project store's own, registry_commands.hpp). Thin
// adapters over the project store: update_project opens the project-origin guard and
// set_project_cover the active-project guard on the generation current at the call, and each
// holds its account write until the store call has returned. Call once at start-up, before the
// first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_project_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
