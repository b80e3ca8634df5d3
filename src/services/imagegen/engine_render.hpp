#pragma once
// zorv::imagegen engine_render: the one entry that renders with an image engine. ComfyUI renders
// go to comfy::backend_render; the cloud engines (fal queue, OpenAI Images, OpenRouter) render
// in memory through cloud_engines.hpp. Writes nothing and keeps no state.
// Threads: the caller's; the progress callback runs on it, one call at a time, never after the
// call returns. Failures throw AppError (the path's own, unchanged); a render ended by `cancel`
// throws zorv::Cancelled at its current wait, sends no further record and returns nothing.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"
#include "imagegen/engines.hpp"

namespace zorv::imagegen {

struct EngineOutput {
  std::vector<comfy::RenderOutput> outputs;
  // File names of the references given (cloud engines) or used (ComfyUI), in order.
  std::vector<std::string> references;
  // Only OpenRouter reports one.
  std::optional<double> cost;
};

// ComfyUI: the raw prompts, `workflow` and only the first reference go to the back end.
// Cloud engines: api_prompt() once, all references, `workflow` ignored.
EngineOutput engine_render(const ImageEngine& engine, std::string_view prompt,
                           std::string_view negative, const comfy::RenderOpts& opts,
                           std::span<const std::filesystem::path> references,
                           const nlohmann::json* workflow,
                           const comfy::ProgressCallback& on_progress,
                           const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::imagegen
