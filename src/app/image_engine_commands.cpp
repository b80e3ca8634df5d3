/*
 * Answers two queries about image engines with JSON. One turns the engine catalog into an array;
 * the other settles on an engine id and reports its status. The id comes from the argument, else
 * from the settings, else it is kComfyId, and only kComfyId leads to a backend built from the
 * settings.
 */
#include "app/image_engine_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "comfy/backend.hpp"
#include "core/text.hpp"
#include "imagegen/engines.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

using OJson = nlohmann::ordered_json;

OJson list_image_engines_cmd() {
  // Starting from an explicit array makes an empty catalog answer [] rather than null.
  OJson out = OJson::array();
  for (const auto& row : imagegen::list_engines()) out.push_back(imagegen::to_json(row));
  return out;
}

// Every problem is answered inside the status; the command itself fails only on its argument.
OJson comfy_status_cmd(const std::optional<std::string>& engine) {
  // Settings that can't be loaded are replaced by the defaults, so the query still gets an answer.
  auto loaded = workspace::get_settings();
  const types::Settings settings = loaded ? std::move(*loaded) : types::default_settings();
  std::string id(imagegen::kComfyId);
  if (engine && !text::trim(*engine).empty()) id = *engine;
  else if (settings.render_engine && !text::trim(*settings.render_engine).empty())
    id = *settings.render_engine;
  if (id != imagegen::kComfyId) return comfy::to_json(imagegen::engine_status(id));
  auto backend = comfy::backend_from_settings(settings);
  if (!backend)
    return comfy::to_json(comfy::ComfyStatus{false, std::nullopt, {}, backend.error().message()});
  return comfy::to_json(comfy::backend_status(*backend));
}

}  // namespace

void register_image_engine_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("list_image_engines_cmd",
                              [](const Args&) { return list_image_engines_cmd(); });
  dispatcher.register_handler("comfy_status_cmd",
                              [](const Args& args) { return comfy_status_cmd(args.opt_text(0)); });
}

}  // namespace zorv::app
