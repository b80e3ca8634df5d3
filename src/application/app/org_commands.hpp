#pragma once
// Handlers of the organisation commands join_org_cmd, set_org_avatar_cmd, set_org_picture_cmd
// (a task command: the dispatcher runs it on the worker pool), get_org_picture_cmd and
// clear_org_picture_cmd (create_org, rename_org, delete_org and list_orgs are the project
// store's own, registry_commands.hpp). Thin adapters: arguments go to the organisation store
// unchanged and it validates them; no account guard is opened. Call once at start-up, before
// the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_org_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
