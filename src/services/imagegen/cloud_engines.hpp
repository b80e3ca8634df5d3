#pragma once
// zorv::imagegen the three cloud image engines: the fal queue, OpenAI Images and OpenRouter image
// models. Each render builds its own HTTP client (300 s per request, no retry, no redirect to
// another origin) and holds its images in memory.
//
// Every output passes comfy::output_extension and is named by the extension it reads as; bytes
// that are no image (an error page, SVG, HTML) fail the render. A key, and reference images, go
// only to https or a loopback address; the fal status and result links only to the submit's own
// https origin. Provider texts are passed through redaction::redact_secrets before they reach
// an error.
// Threads: the caller's; the callback runs on it. Failures throw AppError (Stream for the
// provider and the transport); a render ended by its token throws zorv::Cancelled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/cancel.hpp"

namespace zorv::http {
class Client;
}

namespace zorv::imagegen {

using RefPaths = std::span<const std::filesystem::path>;

inline constexpr std::string_view kFalQueueBase = "https://queue.fal.run";

// The fal queue host (scheme, host, port): kFalQueueBase, or the test replacement. Answers the
// previous replacement; set it while no render runs.
std::string fal_queue_base();
std::optional<std::string> set_fal_queue_base_for_testing(std::optional<std::string> base);

// {"prompt","num_images","image_size"[,"image_urls"]}; a reference that cannot be read throws its
// AppError.
nlohmann::json fal_request_payload(std::string_view prompt, const comfy::RenderOpts& opts,
                                   RefPaths refs);
// (url, extension) of each "images" entry with a string "url", then "/video/url" as "mp4".
std::vector<std::pair<std::string, std::string>> fal_output_urls(const nlohmann::json& result);
// "detail" string, first "msg" of a "detail" array, else "message", else "request failed".
std::string fal_error_detail(const nlohmann::json& reply);
// Each output through comfy::download_output within internal::kCloudRequestTimeout, named
// "fal_{i}.{ext}" after the extension its bytes read as.
std::vector<comfy::RenderOutput> fal_download_outputs(const http::Client& client,
                                                      const nlohmann::json& result,
                                                      const CancelToken& cancel);
std::vector<comfy::RenderOutput> fal_render(std::string_view key, std::string_view model,
                                            std::string_view prompt, const comfy::RenderOpts& opts,
                                            RefPaths refs, const comfy::ProgressCallback& on_progress,
                                            const CancelToken& cancel = CancelToken::never());

std::vector<comfy::RenderOutput> openai_render(std::string_view key, std::string_view model,
                                               std::string_view prompt,
                                               const comfy::RenderOpts& opts, RefPaths refs,
                                               const comfy::ProgressCallback& on_progress,
                                               const CancelToken& cancel = CancelToken::never());

struct OpenRouterImages {
  std::vector<comfy::RenderOutput> outputs;
  std::optional<double> cost;
};
// One request; "or_{index}_{p}.{ext}" for each decoded image, the reply's numeric "/usage/cost".
OpenRouterImages openrouter_call_once(std::string_view key, std::string_view model,
                                      const nlohmann::json& content_parts,
                                      const http::Client& client, std::uint32_t index,
                                      const CancelToken& cancel = CancelToken::never());
// One request per image of the batch; a failure after images arrived ends the batch with a
// "generating" record and the images in hand (never for a cancelled request).
OpenRouterImages openrouter_render(std::string_view key, std::string_view model,
                                   std::string_view prompt, const comfy::RenderOpts& opts,
                                   RefPaths refs, const comfy::ProgressCallback& on_progress,
                                   const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::imagegen
