#include "app/backend_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "backends/run_registry.hpp"

namespace zorv::app {

void register_backend_commands(Dispatcher& dispatcher) {
  for (const char* name : {"backend_cancel_cmd", "dispatch_agent_cancel_cmd"}) {
    dispatcher.register_handler(name, [](const Args& args) {
      return nlohmann::ordered_json(backends::backend_cancel_cmd(args.text(0)));
    });
  }
}

}  // namespace zorv::app
