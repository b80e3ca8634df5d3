#include "app/builtin_handlers.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"

namespace zorv::app {

void register_builtin_handlers(Dispatcher& dispatcher) {
  // Notification permission is asked of the system only by a process started from an
  // application bundle; this one never is, so there is nothing to ask. The command answers null
  // either way and never fails.
  dispatcher.register_handler("request_notification_permission_cmd",
                              [](const Args&) { return nlohmann::ordered_json(); });
}

}  // namespace zorv::app
