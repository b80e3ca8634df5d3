/*
 * Connects cancel and status commands to the backends module, turning its status records into
 * JSON.
 */
#include "app/backend_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "backends/catalogue.hpp"
#include "backends/run_registry.hpp"
#include "backends/status.hpp"
#include "core/text.hpp"

namespace zorv::app {

void register_backend_commands(Dispatcher& dispatcher) {
  // Both names get the same handler, so a change to it alters both commands.
  for (const char* name : {"backend_cancel_cmd", "dispatch_agent_cancel_cmd"}) {
    dispatcher.register_handler(name, [](const Args& args) {
      return nlohmann::ordered_json(backends::backend_cancel_cmd(args.text(0)));
    });
  }
  // One probe after another, in table order.
  dispatcher.register_handler("backends_list_cmd", [](const Args&) {
    // Created as an array because a default JSON value is null, which an empty table would then
    // answer.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& spec : backends::kBackends) out.push_back(backends::to_json(backends::status_for(spec)));
    return out;
  });
  dispatcher.register_handler("backend_status_cmd", [](const Args& args) {
    const std::string& id = args.text(0);
    const auto* spec = backends::spec(text::trim(id));
    // Tested before status_for, so an unknown id starts no probe.
    if (spec == nullptr) throw backends::unknown_backend(id);
    return backends::to_json(backends::status_for(*spec));
  });
}

}  // namespace zorv::app
