#pragma once
// Thin command adapters of the automation and local-access features: each reads its arguments,
// calls one operation of the area that owns the feature and answers its result. They keep no
// state and open no account write of their own. A command of the table with no registered handler
// is refused by the dispatcher. Call register_adapter_commands once at start-up, before the first
// command is dispatched.

namespace zorv::app {

class Dispatcher;

// fs_list_mounts: the granted folders of the active organisation; an empty list when the file is
// missing or cannot be read, never an error. fs_add_mount {path}: the new mount, or the grant's
// refusal. fs_remove_mount {id}: true when a mount was removed, false when none has the id.
void register_adapter_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
