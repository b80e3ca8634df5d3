#pragma once
// zorv::imagegen render options and prompts: the options of one render from loosely typed
// parameters and the settings, the shape they ask for, the single prompt of the cloud engines,
// the choice of reference images by word overlap, the display names of reference paths, and the
// user's ComfyUI workflow file.
//
// All pure except workflow_template, which reads one file. None keeps state.
// Threads: any.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "core/error.hpp"

namespace zorv::types {
struct Settings;
struct AssetEntry;
}  // namespace zorv::types

namespace zorv::imagegen {

// The largest workflow file read; a bigger one is refused as unreadable.
inline constexpr std::uintmax_t kMaxWorkflowBytes = 16u << 20;

// The options from the parameter object `params` (a board node's params or a tool's arguments),
// with the render settings as fall-backs. A key counts only with its JSON type: "quality" and
// "aspect" strings; "width", "height", "batch", "seed" and "steps" non-negative integers (cut
// to 32 bits, the seed kept whole); "cfg" any number. Quality "fast" defaults to 14 steps and
// cfg 5.5, "high" to 40 and 7.5, anything else to 25 and 7.0. Batch 1..4 (no settings value),
// steps 1..150, cfg 0..30; an empty or "auto" aspect is none; sampler and scheduler only from
// the settings ("euler", "normal" when blank). Never fails.
comfy::RenderOpts opts_from_params(const types::Settings& settings, const nlohmann::json& params);

// The options and negative prompt of a saved look's render: `overrides` is the look's overrides
// (JSON null when it has none; only an object's members count), `direction_aspect` the look's own
// "/composition/aspect_ratio" when that is a string. Unlike opts_from_params: width and height
// only as a pair (the overrides' pair, else the settings' pair); an override "aspect" wins even
// when it is "" or "auto", and such a value then gives way to the look's own aspect, not to
// `render_aspect`; the batch as given (1 when absent), not clamped; sampler, scheduler and the
// negative prompt only from the settings. Never fails.
struct DirectionRenderOpts {
  comfy::RenderOpts opts;
  std::string negative;
};
DirectionRenderOpts direction_render_opts(const types::Settings& settings,
                                          const nlohmann::json& overrides,
                                          const std::optional<std::string>& direction_aspect,
                                          std::optional<std::uint32_t> batch);

// Width and height when both are set; else the two sides of an aspect "W:H" (trimmed, unsigned
// 32-bit decimals); else (1, 1). Only their comparison matters (landscape, portrait, square).
std::pair<std::uint32_t, std::uint32_t> opts_wh(const comfy::RenderOpts& opts);

// `prompt`, then "\nAVOID: " and the trimmed negative unless it is blank or the default
// negative, then "\nAspect ratio: " with the aspect and "." when there is one.
std::string api_prompt(std::string_view prompt, std::string_view negative,
                       const comfy::RenderOpts& opts);

// Every string of `direction`, depth first (object members in ascending byte order of their
// keys), joined with single spaces. Keys, numbers, booleans and nulls are not taken.
std::string direction_terms(const nlohmann::json& direction);

// The set of lower-cased runs of ASCII letters and digits of `text` (after full Unicode lower
// casing), three bytes or longer, without the stop words.
std::unordered_set<std::string> tokens(std::string_view text);

// One candidate reference image.
struct RefAsset {
  std::string filename;
  std::string name;
  std::vector<std::string> tags;
  std::string origin;  // "cover" and "render" are never picked
  std::optional<std::string> description;
};
RefAsset ref_asset(const types::AssetEntry& asset);

// The file names of at most `max` candidates that share words with `query`: 3 points per query
// token in each tag, 2 in the name, 1 in the description; best first, ties by file name in byte
// order, then input order. Empty when the query has no tokens.
std::vector<std::string> pick_references(std::string_view query, std::span<const RefAsset> assets,
                                         std::size_t max);

// The file name of each path (invalid UTF-8 replaced by U+FFFD); the whole path, converted the
// same way, when it has none (it ends in ".." or is a root).
std::vector<std::string> ref_filenames(std::span<const std::filesystem::path> paths);

// Ids beginning "openai:", "openrouter:" or "fal:" (exact bytes): engines that render in the
// cloud, without a ComfyUI workflow. Every other id runs on ComfyUI.
bool is_cloud_engine(std::string_view engine_id);

// The user's workflow for the engine: none for "openai:", "openrouter:" and "fal:" ids and when
// `comfyui_workflow` is blank; else the JSON of the file at that path (as stored). Only a regular
// file of at most kMaxWorkflowBytes is read. Fails with AppError Stream "Can't read workflow file
// {path}: {reason}" or "Workflow file isn't valid JSON (export it in API format): {reason}".
[[nodiscard]] std::expected<std::optional<nlohmann::json>, AppError> workflow_template(
    const types::Settings& settings, std::string_view engine_id);

}  // namespace zorv::imagegen
