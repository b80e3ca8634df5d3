/*
 * Binds one do-nothing handler to both names; a default-constructed ordered_json is JSON null, the
 * whole answer.
 */
#include "app/window_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"

namespace zorv::app {

void register_window_commands(Dispatcher& dispatcher) {
  for (const char* name : {"show_window_menu", "set_window_theme"})
    dispatcher.register_handler(name, [](const Args&) { return nlohmann::ordered_json(); });
}

}  // namespace zorv::app
