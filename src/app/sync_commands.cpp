#include "app/sync_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "sync/session.hpp"

namespace zorv::app {

void register_sync_commands(Dispatcher& dispatcher) {
  // Never fails: a sync folder that cannot be had or listed holds no pause.
  dispatcher.register_handler("sync_paused_workspaces_cmd",
                              [](const Args&) { return sync::paused_workspaces(); });
}

}  // namespace zorv::app
