/*
 * Connects three looks tools to the dispatcher, passing arguments by position and wrapping each
 * result in an Answer. The reader registered for LayerSpec and the composite_layers handler both
 * use read_layer_spec, so checking and converting a layer follow the same rules.
 */
#include "app/looks_tool_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "looks/looks_tools.hpp"

namespace zorv::app {

void register_looks_tool_commands(Dispatcher& dispatcher) {
  // A layer that does not read refuses the whole call before any file is touched.
  dispatcher.register_reader("LayerSpec", [](const nlohmann::json& value) -> std::optional<std::string> {
    // Only the verdict is passed on; the parsed layer is dropped, which is why composite_layers
    // reads each value again.
    auto layer = looks_tools::read_layer_spec(value);
    if (!layer) return std::move(layer.error());
    return std::nullopt;
  });

  dispatcher.register_handler("run_local_tool", [](const Args& args) {
    return Answer(looks_tools::to_json(
        looks_tools::run_local_tool(args.text(0), args.text(1), args.text(2), args.json(3))));
  });

  dispatcher.register_handler("composite_layers", [](const Args& args) {
    std::vector<looks_tools::LayerSpec> layers;
    for (const nlohmann::json& value : args.json(2)) {
      auto layer = looks_tools::read_layer_spec(value);
      // reject() doesn't return, so the dereference below is reached only with a valid layer.
      if (!layer) args.reject(2, std::move(layer.error()));
      layers.push_back(std::move(*layer));
    }
    return Answer(looks_tools::to_json(looks_tools::composite_layers(args.text(0), args.text(1), layers)));
  });

  dispatcher.register_handler("describe_asset", [](const Args& args) {
    return Answer(looks_tools::describe_asset(args.text(0), args.text(1), args.text(2)));
  });
}

}  // namespace zorv::app
