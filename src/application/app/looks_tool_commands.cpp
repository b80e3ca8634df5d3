#include "app/looks_tool_commands.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/pack_import.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "cut/look_cut.hpp"
#include "looks/looks_tools.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

namespace {

// The runtime's shutdown token: a closing application stops the cut's ffmpeg with everything it
// started.
CancelToken shutdown_of(const Args& args) {
  const auto* app = app_handle_of(args);
  if (!app) return {};
  const runtime::Runtime* rt = app->runtime();
  return rt ? rt->shutdown_token() : CancelToken{};
}

}  // namespace

void register_looks_tool_commands(Dispatcher& dispatcher) {
  // A layer that does not read refuses the whole call before any file is touched.
  dispatcher.register_reader("LayerSpec", [](const nlohmann::json& value) -> std::optional<std::string> {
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
      if (!layer) args.reject(2, std::move(layer.error()));
      layers.push_back(std::move(*layer));
    }
    return Answer(looks_tools::to_json(looks_tools::composite_layers(args.text(0), args.text(1), layers)));
  });

  dispatcher.register_handler("render_look_cut", [](const Args& args) {
    const CancelToken cancel = shutdown_of(args);
    const std::optional<std::string> look = args.opt_text(1);
    std::vector<std::string> ids = args.opt_texts(2).value_or(std::vector<std::string>{});
    const std::optional<std::string> preset = args.opt_text(3);
    try {
      // The render holds its thread for as long as ffmpeg runs: off the worker pool's short work.
      auto result = runtime::block_on_io([&] {
        return cut::render_look_cut(args.text(0), look ? std::optional<std::string_view>(*look) : std::nullopt,
                                    std::move(ids),
                                    preset ? std::optional<std::string_view>(*preset) : std::nullopt, cancel);
      });
      if (!result) throw std::move(result.error());
      return Answer(cut::to_json(*result));
    } catch (const Cancelled& stopped) {
      // The closing of the application cancels the shutdown token: its caller is told so.
      if (cancel.is_cancelled()) throw AppError::config("stopped: the application is closing");
      throw AppError::config(std::string("render_look_cut stopped before it finished (") + stopped.what() + ").");
    }
  });

  dispatcher.register_handler("describe_asset", [](const Args& args) {
    return Answer(looks_tools::describe_asset(args.text(0), args.text(1), args.text(2)));
  });

  // The import holds one account-scoped write from start to end, so an account switch waits for
  // it, and one that began after the generation was read refuses it. The answer is the manifest's
  // compact text handed over as a JSON string.
  dispatcher.register_handler("import_carousel_template_cmd", [](const Args& args) {
    const std::string source = args.text(0);
    const std::uint64_t generation = account_boundary::generation();
    auto imported = runtime::block_on_io([&]() -> std::expected<carousel_templates::Manifest, AppError> {
      auto write = account_boundary::begin_write(generation);
      if (!write) return std::unexpected(std::move(write.error()));
      auto manifest = carousel_templates::import_pack(source);
      write->release();
      return manifest;
    });
    if (!imported) throw std::move(imported.error());
    return Answer(carousel_templates::manifest_compact(*imported));
  });
}

}  // namespace zorv::app
