#pragma once
// Handlers of the looks screen's render-side commands: the render of a saved look into project
// images (render_direction_cmd) and the preview of what the prompt improver makes of its prompt
// (preview_improved_prompt_cmd). Register before the first call.
//
// A render runs as a task on the worker pool and declares itself long-running before the prompt
// improvement. It holds an account write for the generation current when it started while it
// prepares, for a moment after the improvement, and from the end of the engine render until it
// answers; never during the model call or the render, so an account change meanwhile drops the
// work instead of saving it into the next account. Progress goes to every window as
// "render-progress" events, each one sent under a write of its own and dropped when that fails.
//
// Images are stored under names created exclusively: two renders of one look that finish in the
// same second never replace each other's files (the second takes "…_{i}-2.{ext}" and so on).
// Names, render records and the render log use the loaded look's own id; the events echo the
// `directionId` argument as sent. Tagging of each image starts in the background; the board pin
// (when the settings ask for it) runs on the runtime's blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "comfy/render_records.hpp"
#include "imagegen/engine_render.hpp"
#include "imagegen/engines.hpp"

namespace zorv::app {

class Dispatcher;

inline constexpr std::string_view kDirectionRenderProgressEvent = "render-progress";
inline constexpr std::string_view kNoReferenceMatched =
    "This workflow has a {{REF_IMAGE}} slot but no reference image matched this look \u2014 tag "
    "project assets so one matches, or remove the slot from the workflow.";
// Format: the number of saved images.
inline constexpr std::string_view kDirectionRenderDone = "Done \u2014 {} image(s) added to Assets";
// Format: the pin's error.
inline constexpr std::string_view kAutoPinFailed = "auto-pin renders to board failed: {}";

void register_direction_render_commands(Dispatcher& dispatcher);

// Stores a finished render's images in the project's images folder, in the engine's order, and
// records each on the look `look_id` with `engine` and the references the engine reports:
// "render_{look id}_{unix seconds, read per image}_{i}.{ext}" (the extension of the output's
// file name when it has a non-empty UTF-8 one, else "png"), created only where no file has that
// name, else the first free "…_{i}-{n}.{ext}" from n = 2. Each image is in place before it is
// recorded, and its tagging (tag_and_learn with `generation`) starts once it is recorded.
// Answers the stored names. Throws the save's or the record's AppError; the images before it
// stay stored, recorded and tagged. Opens no account write: the caller holds one.
std::vector<std::string> store_direction_renders(std::string_view project_id, std::string_view look_id,
                                                 std::string_view engine, const imagegen::EngineOutput& output,
                                                 std::uint64_t generation);

// Test support, each set while no render runs; an empty function restores the real one.
// The start of one image's background tagging.
using DirectionImageTagger = std::function<void(std::string project_id, std::string file_name, std::uint64_t)>;
void set_direction_image_tagger_for_testing(DirectionImageTagger tagger);
// The engine call of a render (imagegen::engine_render without a cancel token).
using DirectionEngineRender = std::function<imagegen::EngineOutput(
    const imagegen::ImageEngine& engine, std::string_view prompt, std::string_view negative,
    const comfy::RenderOpts& opts, std::span<const std::filesystem::path> references,
    const nlohmann::json* workflow, const comfy::ProgressCallback& on_progress)>;
void set_direction_engine_render_for_testing(DirectionEngineRender render);

}  // namespace zorv::app
