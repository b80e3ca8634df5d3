#pragma once
// zorv::comfy one job on a user-run ComfyUI server: the workflow queued under a fresh client id,
// its history polled every 1.5 s for at most 10 minutes while the job's preview stream feeds
// the reports, then its images downloaded. All or nothing: a failure returns no image. A job
// that the caller stops while the server holds it is dropped there too (cancel_job).
// Threads: the caller's; the progress callback runs on it between waits. A call ended by its
// token throws zorv::Cancelled at its current wait or request; after the job is queued it first
// tells the server to drop it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"

namespace zorv::comfy {

class PreviewStream;

inline constexpr std::chrono::milliseconds kPollInterval{1500};
inline constexpr std::chrono::seconds kPollDeadline{600};
// The largest single image; all of a job's together are kMaxJobImageBytes.
inline constexpr std::size_t kMaxImageBytes = std::size_t{64} << 20;

// Queues `workflow`, waits for it and downloads its images in history order. Errors are
// AppError Stream with the texts of the steps; a download that is not a 2xx image names the
// status and the shortened file name.
std::vector<RenderOutput> submit_and_collect(std::string_view base, const nlohmann::json& workflow,
                                             const ProgressCallback& on_progress,
                                             const CancelToken& cancel = CancelToken::never());

// One image entry of a finished job ({"filename", "subfolder", "type"}) from server::kViewPath:
// a 2xx answer of at most min(kMaxImageBytes, budget) bytes that output_extension() takes for an
// image, else AppError Stream naming the status or the cap and the shortened file name. The
// output keeps the server's name when it is safe, else "render_{index}.png".
RenderOutput download_image(std::string_view base, const nlohmann::json& entry, std::size_t index,
                            std::size_t budget = kMaxJobImageBytes,
                            const CancelToken& cancel = CancelToken::never());

// Tells the server to drop the job `prompt_id`: interrupted while it runs, deleted from the queue
// while it waits, both when the queue cannot be read, nothing once it is in neither. Best
// effort within kJobCancelLimit; a failure is one warning line. Never throws.
void cancel_job(std::string_view base, std::string_view prompt_id) noexcept;

// The image entries of the finished job `prompt_id`, output nodes in ascending key order.
std::vector<nlohmann::json> poll_history(std::string_view base, std::string_view prompt_id,
                                         PreviewStream& events,
                                         const ProgressCallback& on_progress,
                                         const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::comfy
