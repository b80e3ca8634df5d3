/*
 * Carries a render from the address the user gave to a RenderResult, building the workflow and
 * leaving the queueing, waiting and downloading to submit_and_collect(). Without a template the
 * built-in graph is filled with a checkpoint taken from the server's list and run as one job. With
 * a template the reference image is uploaded first, then each job gets its own filled copy of the
 * template, and the images are gathered in job order. Progress text goes out before the slower
 * steps, and an exception from a step ends the whole render.
 */
#include "comfy/local_render.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "comfy/backend.hpp"
#include "comfy/local_job.hpp"
#include "comfy/local_server.hpp"
#include "comfy/workflow.hpp"
#include "core/error.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::comfy {

namespace {

constexpr std::string_view kNoCheckpoints =
    "No checkpoints on the ComfyUI server. Set a custom workflow in Settings → Workflows.";
constexpr std::string_view kMissingReference =
    "This workflow has a {{REF_IMAGE}} slot but no reference image is available — tag project "
    "assets so one matches this look, or remove the slot from the workflow.";

void queued(const ProgressCallback& progress, std::string message) {
  if (progress) progress(RenderProgress::make("queued", std::move(message)));
}

// An exact size counts only when both sides are given. A width alone gives nothing here, and the
// caller falls back to the aspect's size or to what the template holds.
std::optional<ImageSize> requested_size(const RenderOpts& opts) {
  if (opts.width && opts.height) return ImageSize{*opts.width, *opts.height};
  return std::nullopt;
}

RenderResult render_builtin(const std::string& base, std::string_view prompt,
                            std::string_view negative, const RenderOpts& opts,
                            const ProgressCallback& progress, const CancelToken& cancel) {
  const std::vector<std::string> names = list_checkpoints(base, cancel);
  auto settings = workspace::get_settings();
  // Settings that cannot be read do not stop the render; the default settings' checkpoint stands
  // in.
  const std::optional<std::string> configured =
      settings ? settings->comfyui_checkpoint : types::Settings{}.comfyui_checkpoint;
  if (names.empty()) throw AppError(app_error::Stream{std::string(kNoCheckpoints)});
  std::string checkpoint = names.front();
  // The configured checkpoint is used only if the server lists it. With "a" and "b" on the server,
  // "b" configured gives "b", while "c" configured gives "a", the first in the list.
  if (configured && std::ranges::find(names, *configured) != names.end()) checkpoint = *configured;
  queued(progress, "Using the built-in workflow with " + checkpoint);
  const ImageSize size = requested_size(opts).value_or(dims(opts.aspect));
  const nlohmann::json graph = build_workflow(checkpoint, prompt, negative, size.width,
                                              size.height, opts.seed.value_or(rand_seed()), opts);
  return RenderResult{submit_and_collect(base, graph, progress, cancel), std::nullopt};
}

}  // namespace

RenderResult render(std::string_view url, const nlohmann::json* workflow_template,
                    std::string_view prompt, std::string_view negative, const RenderOpts& opts,
                    const std::optional<std::filesystem::path>& reference,
                    const ProgressCallback& progress, const CancelToken& cancel) {
  const std::string base = norm(url);
  queued(progress, "Connecting to ComfyUI...");
  // The built-in graph takes no reference, so this path neither uploads one nor reports one as
  // used.
  if (!workflow_template) return render_builtin(base, prompt, negative, opts, progress, cancel);

  const nlohmann::json& tmpl = *workflow_template;
  std::optional<std::string> stored_reference;
  std::optional<std::filesystem::path> reference_used;
  if (template_wants_reference(tmpl)) {
    if (reference) {
      // Uploaded once ahead of the loop; all jobs share the stored name.
      stored_reference = upload_input_image(base, *reference, cancel);
      reference_used = *reference;
    }
  } else if (reference) {
    queued(progress, "Reference skipped — workflow has no {{REF_IMAGE}} slot");
  }

  // A batch of 0 becomes 1 and one of 9 becomes 4. With n = 3, a template that supports batches
  // runs as one job and any other as three jobs.
  const std::uint32_t n = std::clamp<std::uint32_t>(opts.batch, 1, 4);
  const std::uint32_t jobs = (n == 1 || template_supports_batch(tmpl)) ? 1 : n;
  std::vector<RenderOutput> images;
  for (std::uint32_t i = 0; i < jobs; ++i) {
    std::optional<std::uint64_t> seed;
    // Separate jobs need different seeds to give different images: seed 7 over three jobs gives 7,
    // 8 and 9. Without a seed each job passes none on to prepare_template_sized().
    if (opts.seed) seed = *opts.seed + i;  // wraps
    nlohmann::json filled =
        prepare_template_sized(tmpl, prompt, negative, seed, requested_size(opts), n);
    if (stored_reference) substitute_reference(filled, *stored_reference);
    // A slot still open after the substitution means no reference was given. The check stands
    // before the submit, so such a template fails without queueing a job.
    if (template_wants_reference(filled))
      throw AppError(app_error::Stream{std::string(kMissingReference)});
    auto job = submit_and_collect(base, filled, progress, cancel);
    std::ranges::move(job, std::back_inserter(images));
  }
  return RenderResult{std::move(images), std::move(reference_used)};
}

}  // namespace zorv::comfy
