#pragma once
// Handlers of the project store's own commands: create_org, delete_org, list_orgs,
// list_projects and rename_org. Thin adapters: arguments are passed on unchanged and the store
// validates them. Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_registry_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
