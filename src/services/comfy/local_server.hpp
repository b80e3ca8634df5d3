#pragma once
// zorv::comfy the questions put to a ComfyUI server that the user runs, beside the render job:
// its checkpoint list, the upload of a reference image and the readiness check that the status
// command shows. Every call takes the base address from norm() and builds its own HTTP client
// with server::request_timeout(); nothing is kept between calls.
// Threads: any; calls share nothing. A call ended by its token throws zorv::Cancelled.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"

namespace zorv::comfy {

// The longest JSON answer read from the server; a longer one is a Stream error naming the cap.
inline constexpr std::size_t kMaxJsonAnswerBytes = std::size_t{16} << 20;
// The largest reference image sent to the server.
inline constexpr std::size_t kMaxReferenceBytes = std::size_t{64} << 20;

// The strings at "/CheckpointLoaderSimple/input/required/ckpt_name/0" of the answer to
// server::kCheckpointsPath, in the server's order, whatever the HTTP status; none when that is
// not an array. Throws AppError Stream with the client's text when the request fails or the
// body is not JSON.
std::vector<std::string> list_checkpoints(std::string_view base,
                                          const CancelToken& cancel = CancelToken::never());

// Uploads the image at `path` and answers the name a workflow uses for it: "{subfolder}/{name}",
// or the name alone, as the server stored it (the local name when it gives none). The file is
// opened once without following a symbolic link and must be a regular file of at most
// kMaxReferenceBytes: anything else is AppError Io before any request. Which file may be sent
// is the caller's check. Transport failures and answers that are not JSON are Stream
// "reference upload failed: {}".
std::string upload_input_image(std::string_view base, const std::filesystem::path& path,
                               const CancelToken& cancel = CancelToken::never());

// The readiness of the server at `base`: reachable when server::kSystemStatsPath answers 2xx,
// with its version and checkpoints. Never fails (a cancel gives the unreachable answer).
ComfyStatus status(std::string_view base, const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::comfy
