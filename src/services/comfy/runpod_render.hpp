#pragma once
// zorv::comfy one prepared ComfyUI workflow run as a job on the user's RunPod serverless endpoint:
// submitted to "/v2/{endpoint}/run", its status asked every 3 s for at most 10 minutes, its
// images taken from the completed job's output, inline or through download_output. All or
// nothing: a failure returns no image. A job that the caller stops while it is queued or running
// is cancelled on the endpoint too (cancel_runpod_job); a failed or timed-out one is left alone.
// Threads: the caller's; the progress callback runs on it. A call ended by its token throws
// zorv::Cancelled at its current wait or request.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"

namespace zorv::comfy {

inline constexpr std::chrono::seconds kRunPodPollInterval{3};
inline constexpr std::chrono::seconds kRunPodPollDeadline{600};
// Answers read: the submission's, and a status answer, which may carry the images inline.
inline constexpr std::size_t kMaxRunPodSubmitAnswerBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxRunPodStatusAnswerBytes = std::size_t{256} << 20;
// Items after the one that gave this many images are not read.
inline constexpr std::size_t kMaxRunPodOutputs = 8;
inline constexpr std::size_t kRunPodQuoteChars = 300;

inline constexpr std::string_view kRunPodTimedOut =
    "RunPod render timed out after 10 minutes \u2014 the endpoint may lack the workflow's model or "
    "be cold-starting. Re-run, or pick a workflow/checkpoint in the Looks setup menu.";

// Runs `workflow` on `endpoint_id` (an id backend_from_settings accepted) under `api_key`, which
// goes only to the submission and the status requests. Reports "queued", "generating" and
// "downloading" in that order, as far as the job gets. Errors are AppError Stream with the texts
// of the steps; a status request that fails carries the client's text alone.
std::vector<RenderOutput> runpod_render(std::string_view api_key, std::string_view endpoint_id,
                                        const nlohmann::json& workflow,
                                        const ProgressCallback& on_progress,
                                        const CancelToken& cancel = CancelToken::never());

// POSTs "/v2/{endpoint}/cancel/{job}" under `api_key`: best effort within kJobCancelLimit, a
// failure one warning line (never the key). Never throws.
void cancel_runpod_job(std::string_view api_key, std::string_view endpoint_id,
                       std::string_view job_id) noexcept;

// The images of a completed job's `output`: the items of its "images" array (or of the output
// itself when that is an array), each decoded from its "data" (the text after the last comma,
// strict standard Base64, read in place) or, without text "data", from its "url" (else its
// "data_url"): a "data:" link decoded the same way, any other link through download_output.
// Items with neither are skipped. Decoded bytes must be an image as download_output requires.
// Throws AppError Stream; no images is "RunPod finished but returned no images: {output}".
std::vector<RenderOutput> runpod_outputs(const nlohmann::json& output,
                                         const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::comfy
