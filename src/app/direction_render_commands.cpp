#include "app/direction_render_commands.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "directions/directions_store.hpp"
#include "imagegen/owned_improver.hpp"
#include "imagegen/render_targets.hpp"
#include "prompt_improver/improve.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

// The improvement a render of the look would run, for the same engine and references, always
// enabled (the settings' switch is the render's, not the preview's). Writes nothing, opens no
// account write and sends no event.
nlohmann::ordered_json preview_improved_prompt_cmd(std::string_view project_id,
                                                   std::string_view look_id,
                                                   const std::optional<std::string>& mode) {
  auto loaded = workspace::get_settings();
  const types::Settings settings = loaded ? std::move(*loaded) : types::default_settings();
  const directions_store::DirectionArtifact look =
      directions_store::get_direction(project_id, look_id);
  const imagegen::RenderTargets targets = imagegen::render_targets(settings, project_id, look);
  const std::optional<std::string> model = imagegen::improver_model_hint(settings, targets.engine);
  return imagegen::to_json(prompt_improver::maybe_improve(
      model, mode, imagegen::reference_modality(targets.references.size()), look.compiled_prompt,
      true));
}

}  // namespace

void register_direction_render_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("preview_improved_prompt_cmd", [](const Args& args) {
    return preview_improved_prompt_cmd(args.text(0), args.text(1), args.opt_text(2));
  });
}

}  // namespace zorv::app
