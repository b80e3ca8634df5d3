#pragma once
// zorv::looks_tools: the Looks page's image tools. Grade and crop of one project image into a new
// one (run_local_tool), layer images drawn over a base image (composite, composite_layers), and
// a vision model's description of a project image (describe_asset). Sources are never changed;
// results go through workspace::save_image.
//
// Every source, base and layer is opened in the project's images folder through the checked
// opener (a regular file, no link), refused beyond the decode limits below before any pixel is
// decoded, and decoded from that one descriptor by its content (the extension only when the
// content is not recognised).
//
// No state and no locks; any thread. The commands block the calling worker while they decode,
// compute, encode and store (describe_asset also while the model answers); the pixel passes on
// large pictures run on a few threads of the call's own, joined before the call returns. Failures of the
// module's own are AppError::Stream with a sentence for the user; safe_segment, the scope
// folder, the image store, the key, the account boundary and the model call pass theirs on.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "platform/image_tool.hpp"

namespace zorv::looks_tools {

using image_tool::Picture;

inline constexpr std::uint8_t kJpegQuality = 75;

inline constexpr std::string_view kDescribeModel = "anthropic/claude-opus-4.8";
inline constexpr std::string_view kDescribeSystem = "You describe photographs precisely and without flourish.";
inline constexpr float kDescribeTemperature = 0.3f;

// Settings of "grade", percentages; no range is enforced, the result is clamped per pixel.
struct GradeSpec {
  float brightness = 0;
  float contrast = 0;
  float saturation = 0;
  float warmth = 0;
};

// Settings of "crop", percent of the image's width and height.
struct CropSpec {
  float x = 0;
  float y = 0;
  float w = 100;
  float h = 100;
};

// One layer of a composite: a file of the base's images folder, placed and sized in percent of
// the base (x and y unclamped, w clamped to 1..400), faded by opacity (0..100).
struct LayerSpec {
  std::string file;
  float x = 0;
  float y = 0;
  float w = 100;
  float opacity = 100;
};

// file_name: the computed output name (even when the store took a numbered variant), or the
// source when nothing was written; path: what the store wrote, or the source's path.
struct ToolResult {
  std::string file_name;
  std::string path;
  bool wrote = false;
};

// {"file_name","path","wrote"} in that order.
nlohmann::ordered_json to_json(const ToolResult& result);

// The settings readers: a present key must hold a number (integers are taken), null and other
// kinds fail; other keys are ignored. The error is the record reader's text
// ("missing field `file`", "invalid type: null, expected ...").
std::expected<GradeSpec, std::string> read_grade_spec(const nlohmann::json& value);
std::expected<CropSpec, std::string> read_crop_spec(const nlohmann::json& value);
std::expected<LayerSpec, std::string> read_layer_spec(const nlohmann::json& value);

// One pixel graded in 32-bit floats: contrast, brightness, saturation around Rec. 709 luma,
// warmth, in that order, each skipped when its setting is exactly 0.
std::array<std::uint8_t, 3> grade_pixel(const GradeSpec& spec, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// "grade" (8-bit RGBA out) or "crop" (the source's sample layout) on the image; nothing when
// the settings leave the picture unchanged (an all-zero grade, a full-frame crop); Stream
// errors for unreadable settings, "batch" and unknown tools.
[[nodiscard]] std::expected<std::optional<Picture>, AppError> apply_op(Picture image, std::string_view op,
                                                                       const nlohmann::json& params);

// The base as 8-bit RGBA with every layer resized (Lanczos3) and drawn over it in list order.
// Only the region of a layer that lands on the base is resampled, so the work and memory follow
// the base's size whatever the layer's computed size.
Picture composite(Picture base, std::vector<std::pair<LayerSpec, Picture>> layers);

// "{stem}-{suffix}.{ext}": stem "image" when empty, extension "png" when there is none (a dot
// at the start of the name does not start one).
std::string output_name(std::string_view source, std::string_view suffix);

// The instruction of describe_asset for a style: "alt", "tags", "prompt", else the caption.
std::string_view describe_prompt(std::string_view style);

// The commands' bodies; they throw AppError.
ToolResult run_local_tool(std::string_view workspace_id, std::string_view source, std::string_view op,
                          const nlohmann::json& params);
ToolResult composite_layers(std::string_view workspace_id, std::string_view source,
                            const std::vector<LayerSpec>& layers);
// The account write is held while the key is read and again while the answer is handed back,
// never during the model call: an account change meanwhile fails with the boundary's error.
std::string describe_asset(std::string_view workspace_id, std::string_view source, std::string_view style,
                           const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::looks_tools
