#pragma once
// Handlers of the notification commands: list, add, mark one read, mark all read and clear, thin
// adapters over the notification store of the active organisation (results in the record's key
// order, the marking commands answering null), and send_notification_cmd, a system notification
// through notify-send (its start failure answered as the Io error). Call once at start-up, before
// the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_notification_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
