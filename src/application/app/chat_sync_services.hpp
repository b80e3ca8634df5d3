#pragma once
// Start-up wiring of the chat store's posting and sync neighbours into the services that call
// them: the turn-memory hook that stores detached Look receipts through post_message_inner, and
// the window-event slot of the deferred-chat notices and team receipts.
// Call once from install_services, before any turn runs.

namespace zorv::app {

void install_chat_sync_services();

}  // namespace zorv::app
