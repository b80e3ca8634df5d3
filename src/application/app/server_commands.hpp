#pragma once
// Handlers of the maker's server proxy (zorv_server_request_cmd), the sync server connection test
// (test_sync_cmd) and the Frame.io connection (frameio_complete_oauth_cmd, frameio_api_cmd,
// frameio_connection_status_cmd, frameio_disconnect_cmd). Register before the first call.

namespace zorv::app {

class Dispatcher;

void register_server_commands(Dispatcher& dispatcher);
// The four Frame.io commands (frameio_commands.cpp); register_server_commands calls it.
void register_frameio_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
