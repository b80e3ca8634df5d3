#pragma once
// Handlers of the commands that cancel a managed child run by its id: backend_cancel_cmd (any
// run) and dispatch_agent_cancel_cmd (a coding-agent dispatch). Both answer
// backends::backend_cancel_cmd: true for an id of 1 to 256 bytes after trimming, whether or not
// its run has registered yet. Register before the first call.

namespace zorv::app {

class Dispatcher;

void register_backend_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
