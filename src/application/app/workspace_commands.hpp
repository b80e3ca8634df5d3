#pragma once
// Registration of the workspace area's command handlers (workspaces, chat image folder,
// thumbnails, image reading). Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_workspace_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
