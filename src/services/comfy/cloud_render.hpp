#pragma once
// zorv::comfy one prepared ComfyUI workflow run as a Comfy Cloud job: submitted with the
// service's "submit_workflow" tool, its status asked every 3 s for at most 10 minutes, its
// outputs listed with "get_output" and downloaded with download_output, at most
// kMaxJobImageBytes together as a local job's. Each tool call is a cloud_call of its own. All or
// nothing: a failure returns no image. A job that the caller stops while the service works on it
// is cancelled there too (cancel_cloud_job, the service's "cancel_job" tool).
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

inline constexpr std::chrono::seconds kCloudPollInterval{3};
inline constexpr std::chrono::seconds kCloudPollDeadline{600};
// Links after this many are not downloaded.
inline constexpr std::size_t kMaxCloudOutputs = 8;

inline constexpr std::string_view kCloudTimedOut =
    "Comfy Cloud render timed out after 10 minutes \u2014 the workflow's model may not be "
    "available there. Re-run, or pick a workflow/checkpoint in the Looks setup menu.";

// Calls the service's "cancel_job" tool with {"prompt_id": job}: best effort within
// kJobCancelLimit, a failure one warning line (never the key). Never throws.
void cancel_cloud_job(std::string_view api_key, std::string_view job_id) noexcept;

// Runs `workflow` under `api_key` and answers its images, "cloud_{n}.png" in link order. Reports
// "queued", "generating" and "downloading" in that order, as far as the job gets. Errors are
// cloud_call's unchanged, or AppError Stream with the texts of the steps.
std::vector<RenderOutput> cloud_render(std::string_view api_key, const nlohmann::json& workflow,
                                       const ProgressCallback& on_progress,
                                       const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::comfy
