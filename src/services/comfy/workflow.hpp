#pragma once
// zorv::comfy workflow graphs: the built-in text-to-image graph with its size table and clock
// seed, the filling of a user's API-format workflow template, the built-in graph that the remote
// back ends fall back on, and the shortening of server texts quoted in messages.
//
// Graphs are nlohmann::json values, whose objects keep their members in ascending byte order:
// a graph is written, and walked, node by node in that order. Everything here except
// builtin_fallback_workflow depends only on its arguments and the clock. Threads: any.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"

namespace zorv::comfy {

inline constexpr std::string_view kDefaultCheckpoint = "sd_xl_base_1.0.safetensors";
inline constexpr std::string_view kFilenamePrefix = "zorv_render";
inline constexpr std::string_view kPromptSlot = "{{PROMPT}}";
inline constexpr std::string_view kNegativeSlot = "{{NEGATIVE}}";
inline constexpr std::string_view kReferenceSlot = "{{REF_IMAGE}}";

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The seven nodes "3" to "9" of the built-in graph. Reads only `batch` (0 as 1, above 4 as 4),
// `steps`, `cfg` (widened to double; written null when not finite), `sampler` and `scheduler`
// of the options; texts go in unchanged.
nlohmann::json build_workflow(std::string_view checkpoint, std::string_view prompt,
                              std::string_view negative, std::uint32_t width,
                              std::uint32_t height, std::uint64_t seed, const RenderOpts& opts);

// The latent size of an aspect name ("16:9" …), trimmed and compared exactly; anything else,
// and no aspect, is 1024 × 1024.
ImageSize dims(std::optional<std::string_view> aspect);

// Nanoseconds since 1970 on zorv::clock(), wrapping; 42 when the clock reads earlier.
std::uint64_t rand_seed();

// A filled copy of `workflow`; the template itself is not changed. Latent nodes (a class_type
// containing "LatentImage") get an existing width and height replaced by `size` and an existing
// batch_size by `batch` limited to 1..4; every node's text inputs get "{{PROMPT}}" and then
// "{{NEGATIVE}}" filled, and its numeric "seed" and "noise_seed" inputs set to `seed`
// (rand_seed() when none). Nested values are never touched; a non-object comes back as it is.
nlohmann::json prepare_template_sized(const nlohmann::json& workflow, std::string_view prompt,
                                      std::string_view negative,
                                      std::optional<std::uint64_t> seed,
                                      std::optional<ImageSize> size,
                                      std::optional<std::uint32_t> batch);

// Some latent node has a "batch_size" input.
bool template_supports_batch(const nlohmann::json& workflow);
// Some node has an input that is exactly the text "{{REF_IMAGE}}".
bool template_wants_reference(const nlohmann::json& workflow);
// Every "{{REF_IMAGE}}" inside a node's text inputs becomes `image_name`.
void substitute_reference(nlohmann::json& workflow, std::string_view image_name);

// The text when it has at most `max_chars` characters, else its first `max_chars` characters
// followed by "…". Any bytes may come in (text::outside_error_text): invalid UTF-8 is replaced
// first, so a server's answer quoted through it always makes a valid message.
std::string truncate(std::string_view text, std::size_t max_chars);

// The built-in graph for a render on a remote back end that has no template: the checkpoint
// set in the settings (taken as stored when it holds more than white space; unreadable settings
// count as unset) or kDefaultCheckpoint, reported once to `progress` as "queued" before the graph
// is built; the options' size when both width and height are set, else dims(aspect); the
// options' seed, else rand_seed(). Never fails; the callback runs on the calling thread.
nlohmann::json builtin_fallback_workflow(std::string_view prompt, std::string_view negative,
                                         const RenderOpts& opts,
                                         const ProgressCallback& progress);

}  // namespace zorv::comfy
