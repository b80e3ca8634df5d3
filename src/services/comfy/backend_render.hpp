#pragma once
// zorv::comfy the one render entry of the image engines: a request goes whole to the local
// driver (render) or, for Comfy Cloud and RunPod, is split into jobs that run one after another
// through cloud_render or runpod_render. Remote back ends take no reference image.
// Threads: the caller's; the callback runs on it. A cancelled render throws zorv::Cancelled and
// drops what it gathered.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "comfy/backend.hpp"
#include "comfy/render_records.hpp"
#include "core/cancel.hpp"

namespace zorv::comfy {

// Local: render() with the back end's address, its answer unchanged. Remote: a "queued"
// "Reference skipped — not supported on {back end}" report when `reference` is set; `batch`
// (0 as 1, above 4 as 4) images in one job, or one job per image for a `workflow_template` that
// cannot batch (seeds counting up from `seed`, wrapping); a template with a "{{REF_IMAGE}}" slot
// refused before anything is sent. The first job's error is thrown unchanged; a later job's
// failure after images were gathered becomes one "generating" report and a result with those
// images. `reference_used` is never set for a remote back end.
RenderResult backend_render(const RenderBackend& backend, std::string_view prompt,
                            std::string_view negative, const RenderOpts& opts,
                            const nlohmann::json* workflow_template,
                            const std::optional<std::filesystem::path>& reference,
                            const ProgressCallback& on_progress,
                            const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::comfy
