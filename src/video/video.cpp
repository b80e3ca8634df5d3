/*
 * Recognises video paths by extension and forwards frame requests to one process-wide callback,
 * which the setter swaps and the reader copies under the same mutex.
 */
#include "video/video.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace zorv::video {

namespace {

std::mutex g_frames_mutex;
std::shared_ptr<const FramePaths> g_frames;

}  // namespace

bool is_video_path(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kVideoExts = {"mp4", "mov", "m4v",
                                                                 "mkv", "avi", "webm"};
  const std::string ext = std::filesystem::path(std::string(path)).extension().string();
  // "clip" has no extension and "clip." yields just ".", so both stop here, before the dot is
  // stripped.
  if (ext.size() < 2) return false;
  const std::string lower = text::to_lower(std::string_view(ext).substr(1));
  return std::ranges::find(kVideoExts, lower) != kVideoExts.end();
}

FramePaths set_llm_frame_paths(FramePaths frames) {
  // An empty function becomes null, the state llm_frame_paths reports as an error.
  auto next = frames ? std::make_shared<const FramePaths>(std::move(frames)) : nullptr;
  std::lock_guard lock(g_frames_mutex);
  FramePaths previous = g_frames ? *g_frames : FramePaths();
  g_frames = std::move(next);
  return previous;
}

std::expected<std::vector<std::filesystem::path>, AppError> llm_frame_paths(
    const std::filesystem::path& path, std::uint32_t count) {
  std::shared_ptr<const FramePaths> frames;
  {
    std::lock_guard lock(g_frames_mutex);
    // This copy keeps the callback alive if it is replaced meanwhile, and lets it run without
    // holding the lock.
    frames = g_frames;
  }
  if (!frames) return std::unexpected(AppError::config(std::string(kFramesNotAvailable)));
  return (*frames)(path, count);
}

}  // namespace zorv::video
