#pragma once
// Handlers of the account and secret commands: the two front-end account secrets (the server
// session and the sync token), render and provider keys by short name, the Brave Search key,
// the organisation switch, the account generation, the current user, sign-out and the local
// reset. Storing a session of another user, sign-out and the reset block while the old
// account's work stops (the command table runs them off the event loop; the switch is a task).
// Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_account_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
