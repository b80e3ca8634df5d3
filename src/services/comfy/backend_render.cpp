/*
 * Renders one request on the chosen back end and returns its images. A local server gets the whole
 * request in one call; for RunPod and Comfy Cloud the batch is limited, split into jobs where the
 * template needs it, and each job's workflow is built, submitted and its images gathered before
 * the next one starts. Progress, including notices about a skipped reference or a failed later
 * job, goes through the caller's callback.
 */
#include "comfy/backend_render.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "comfy/cloud_render.hpp"
#include "comfy/local_render.hpp"
#include "comfy/runpod_render.hpp"
#include "comfy/workflow.hpp"
#include "core/error.hpp"

namespace zorv::comfy {

namespace {

inline constexpr std::uint32_t kMaxRemoteImages = 4;

// An empty callback is allowed and simply drops the report.
void dispatch_report(const ProgressCallback& on_progress, std::string phase, std::string message) {
  if (on_progress) on_progress(RenderProgress::make(std::move(phase), std::move(message)));
}

}  // namespace

RenderResult backend_render(const RenderBackend& backend, std::string_view prompt,
                            std::string_view negative, const RenderOpts& opts,
                            const nlohmann::json* workflow_template,
                            const std::optional<std::filesystem::path>& reference,
                            const ProgressCallback& on_progress, const CancelToken& cancel) {
  if (const auto* local = std::get_if<RenderBackend::Local>(&backend.kind))
    return render(local->url, workflow_template, prompt, negative, opts, reference, on_progress,
                  cancel);

  // Null here means Comfy Cloud, since the local case has returned; the std::get in the loop
  // relies on that.
  const auto* runpod = std::get_if<RenderBackend::RunPod>(&backend.kind);
  const std::string_view name = runpod ? "RunPod" : "Comfy Cloud";
  if (reference)
    dispatch_report(on_progress, "queued",
                    fmt::format("Reference skipped \u2014 not supported on {}", name));

  // A batch of 0 becomes 1 and one of 9 becomes 4. The local path above receives the options
  // unclamped.
  const std::uint32_t n = std::clamp(opts.batch, std::uint32_t{1}, kMaxRemoteImages);
  // With n = 3, a template that cannot batch gives three jobs; one that can, or the built-in
  // workflow, gives a single job.
  const std::uint32_t jobs =
      workflow_template && n >= 2 && !template_supports_batch(*workflow_template) ? n : 1;
  // A width without a height, or the reverse, leaves the size empty.
  std::optional<ImageSize> size;
  if (opts.width && opts.height) size = ImageSize{*opts.width, *opts.height};

  std::vector<RenderOutput> gathered;
  for (std::uint32_t i = 0; i < jobs; ++i) {
    nlohmann::json workflow;
    if (workflow_template) {
      // Unsigned arithmetic: the largest seed wraps to 0 in the next job.
      const std::optional<std::uint64_t> seed =
          opts.seed ? std::optional<std::uint64_t>(*opts.seed + i) : std::nullopt;
      // Seed 41 over three jobs gives 41, 42 and 43, so that the jobs do not repeat one image.
      workflow = prepare_template_sized(*workflow_template, prompt, negative, seed, size, n);
      // Every job fills the same template, so the first one refuses before anything is sent.
      if (template_wants_reference(workflow))
        throw AppError(app_error::Stream{fmt::format(
            "This workflow has a {{{{REF_IMAGE}}}} slot, but references are not supported on {} "
            "\u2014 remove the slot to render there.",
            name)});
    } else {
      workflow = builtin_fallback_workflow(prompt, negative, opts, on_progress);
    }

    std::vector<RenderOutput> images;
    try {
      images = runpod ? runpod_render(runpod->api_key, runpod->endpoint_id, workflow, on_progress,
                                      cancel)
                      : cloud_render(std::get<RenderBackend::Cloud>(backend.kind).api_key,
                                     workflow, on_progress, cancel);
    } catch (const AppError& e) {
      // With nothing gathered the error reaches the caller unchanged; once a job has delivered
      // images, they are kept and the error is only reported.
      if (gathered.empty()) throw;
      // If the second of three jobs fails, i is 1 and the text reads "1 of 3 finished; submission
      // 2 failed".
      dispatch_report(on_progress, "generating",
                  fmt::format("{} of {} finished; submission {} failed: {}", i, jobs, i + 1,
                              e.message()));
      // The remaining jobs are not submitted, and the caller gets a normal result with fewer
      // images than asked for.
      break;
    }
    std::ranges::move(images, std::back_inserter(gathered));
  }
  return RenderResult{std::move(gathered), std::nullopt};
}

}  // namespace zorv::comfy
