#pragma once
// Handlers of the commands that cancel a managed child run by its id: backend_cancel_cmd (any
// run) and dispatch_agent_cancel_cmd (a coding-agent dispatch). Both answer
// backends::backend_cancel_cmd: true for an id of 1 to 256 bytes after trimming, whether or not
// its run has registered yet. And the settings page's agent list: backends_list_cmd (the five
// coding agents' statuses in table order, probed one after another) and backend_status_cmd
// (one, by its id trimmed of white space; Client 404 naming the id as sent). Register before
// the first call.

namespace zorv::app {

class Dispatcher;

void register_backend_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
