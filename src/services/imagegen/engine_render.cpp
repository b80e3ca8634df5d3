#include "imagegen/engine_render.hpp"

#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "comfy/backend_render.hpp"
#include "imagegen/cloud_engines.hpp"
#include "imagegen/render_opts.hpp"

namespace zorv::imagegen {

EngineOutput engine_render(const ImageEngine& engine, std::string_view prompt,
                           std::string_view negative, const comfy::RenderOpts& opts,
                           std::span<const std::filesystem::path> references,
                           const nlohmann::json* workflow,
                           const comfy::ProgressCallback& on_progress, const CancelToken& cancel) {
  if (const auto* comfy_engine = std::get_if<ImageEngine::Comfy>(&engine.kind)) {
    std::optional<std::filesystem::path> first;
    if (!references.empty()) first = references.front();
    comfy::RenderResult rendered = comfy::backend_render(comfy_engine->backend, prompt, negative,
                                                         opts, workflow, first, on_progress, cancel);
    EngineOutput out{std::move(rendered.images), {}, std::nullopt};
    if (rendered.reference_used) {
      const std::filesystem::path used[] = {*rendered.reference_used};
      out.references = ref_filenames(used);
    }
    return out;
  }

  const std::string api = api_prompt(prompt, negative, opts);
  EngineOutput out;
  std::visit(
      [&](const auto& cloud) {
        using T = std::decay_t<decltype(cloud)>;
        if constexpr (std::is_same_v<T, ImageEngine::OpenAi>) {
          out.outputs = openai_render(cloud.key, cloud.model, api, opts, references, on_progress, cancel);
        } else if constexpr (std::is_same_v<T, ImageEngine::OpenRouter>) {
          OpenRouterImages got =
              openrouter_render(cloud.key, cloud.model, api, opts, references, on_progress, cancel);
          out.outputs = std::move(got.outputs);
          out.cost = got.cost;
        } else if constexpr (std::is_same_v<T, ImageEngine::Fal>) {
          out.outputs = fal_render(cloud.key, cloud.model, api, opts, references, on_progress, cancel);
        }
      },
      engine.kind);
  out.references = ref_filenames(references);
  return out;
}

}  // namespace zorv::imagegen
