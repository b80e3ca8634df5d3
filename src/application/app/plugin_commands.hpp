#pragma once
// Handlers of the plug-in folder commands: list_plugins_cmd (every plug-in under
// "<data root>/plugins" with its manifest; never an error) and read_plugin_skills_cmd (one
// plug-in's skill documents; its failure is answered as a bare JSON string, not an AppError
// object). Both read the disk at every call, within the command call. Call
// register_plugin_commands once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_plugin_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
