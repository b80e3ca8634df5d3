#pragma once
// Handlers of the memory engine's own commands: memory_list_revisions (the revisions of one of a
// client's or talent's brain stores, newest first). It only reads and opens no account guard.
// Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_memory_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
