#pragma once
// zorv::video helpers the agent turn uses: whether a path names a video, and the still frames
// that stand in for a video in a model request. Frame extraction plugs in through
// set_llm_frame_paths; until it does, asking for frames fails. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::video {

inline constexpr std::string_view kFramesNotAvailable = "video frames are not available yet";

// True when the extension, lower-cased, is mp4, mov, m4v, mkv, avi or webm.
bool is_video_path(std::string_view path);

// `count` still JPEG frames of the video at `path` (an admitted, canonical path).
using FramePaths = std::function<std::expected<std::vector<std::filesystem::path>, AppError>(
    const std::filesystem::path& path, std::uint32_t count)>;
// Replaces the frame extraction (empty restores the default). Returns the previous one.
FramePaths set_llm_frame_paths(FramePaths frames);
// Default: Config kFramesNotAvailable.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, AppError> llm_frame_paths(
    const std::filesystem::path& path, std::uint32_t count);

}  // namespace zorv::video
