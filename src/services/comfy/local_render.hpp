#pragma once
// zorv::comfy a render on a ComfyUI server that the user runs: the built-in text-to-image graph
// around a checkpoint the server has, or the user's workflow template (with the reference image
// uploaded into its slot), run as one job or one job per image. All or nothing.
// Threads: the caller's; the callback runs on it. A cancelled render throws zorv::Cancelled at
// its current wait or request, sends nothing more and leaves a queued job on the server alone.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"

namespace zorv::comfy {

// `url` is normalised with norm(); `workflow_template` null selects the built-in graph. The
// reference image is sent only to a template with a "{{REF_IMAGE}}" slot; which project file it
// may be is the caller's check. Errors are AppError Stream, or those of the queries unchanged.
RenderResult render(std::string_view url, const nlohmann::json* workflow_template,
                    std::string_view prompt, std::string_view negative, const RenderOpts& opts,
                    const std::optional<std::filesystem::path>& reference,
                    const ProgressCallback& progress,
                    const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::comfy
