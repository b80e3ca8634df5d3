#pragma once
// Handlers of the hooks settings screen: hooks_list_cmd (the loaded hooks, the warning of an
// unreadable hooks file and the counters), hooks_save_cmd (the whole list, written atomically,
// then reloaded; the "Hook" reader refuses an argument that does not read before anything is
// written) and hooks_recent_cmd (the newest firing rows, 50 by default, at most 200).
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_hooks_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
