#pragma once
// zorv::comfy the download of a remote render's output from a link that the render service
// chose: the one way every remote render path (Comfy Cloud, RunPod, the cloud image engines)
// turns a link into a RenderOutput.
// Threads: any; blocks the caller. A download ended by its token throws zorv::Cancelled.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"
#include "web/public_fetch.hpp"

namespace zorv::comfy {

inline constexpr std::size_t kMaxOutputBytes = std::size_t{64} << 20;

// GETs `url` without credentials through web::public_get under `policy` (no loopback, private or
// link-local address, redirects checked at every hop and never down to http), within `time_limit`
// (the calling engine's own limit; none: endpoints().request_timeout), and keeps the body as
// `filename`. Only an https link, a 2xx answer, at most kMaxOutputBytes and bytes that
// output_extension() accepts (video only when `allow_video`) make an output; anything else is
// AppError Stream "image download from {host} failed: {reason}", naming the status where there
// was one. `job_room` is what is left of the job's kMaxJobImageBytes; a body past it is "job
// images larger than 256 MiB". The answer of a service never becomes an output unchecked.
RenderOutput download_output(std::string_view url, std::string filename, bool allow_video,
                             const CancelToken& cancel = CancelToken::never(),
                             const web::AddressPolicy& policy = web::public_address_policy(),
                             std::size_t job_room = kMaxJobImageBytes,
                             std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace zorv::comfy
