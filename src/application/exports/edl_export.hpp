#pragma once
// export_edl of the built-in design server: a Look of the project's Looks canvas, or an ordered
// list of its blocks, as a CMX 3600 edit decision list in the project folder (edl::build_edl),
// each clip measured with ffprobe. Blocks that are not footage are reported; anything the
// sequence names but that cannot be found stops the export before anything is written. Runs on
// the dispatcher's blocking pool; any thread.

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "video/video.hpp"

namespace zorv::first_party_mcp {

// What ffprobe measures of the clip at `path` (its text with invalid bytes replaced); every field
// absent when it cannot be measured. Never fails; `cancel` ends the probe.
video::VideoMeta probe_clip_meta(const std::filesystem::path& path, const CancelToken& cancel);

// The tool. Each distinct clip file is probed once per call, with `cancel`, also when the export
// is refused afterwards. Throws AppError (Client 404/400 with the tool's texts, the project
// resolution and Looks graph errors unchanged, Io for the write).
nlohmann::json h_export_edl(const nlohmann::json& args, const CancelToken& cancel);

}  // namespace zorv::first_party_mcp
