#pragma once
// Handlers of the Looks page image tools: run_local_tool (params any JSON value, null
// included), composite_layers (with the "LayerSpec" reader) and describe_asset, all tasks on the
// worker pool whose bodies are looks_tools', and import_carousel_template_cmd (a template pack
// folder imported on the blocking pool inside an account-scoped write). Call once at start-up,
// before the first command.

namespace zorv::app {

class Dispatcher;

void register_looks_tool_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
