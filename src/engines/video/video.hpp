#pragma once
// zorv::video: the one door to the outside media programs (ffprobe, ffmpeg): finding them,
// measuring a file with ffprobe, whether a path names a video, audio or caption file, the names
// of the temporary files the programs write, and the seam through which a model request gets
// the still frames of a video (derivatives.hpp makes them). Any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::video {

// What ffprobe measured of a file; every field is absent when the probe did not supply it.
struct VideoMeta {
  std::optional<double> duration_s;  // the container's, from the format section
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> codec;
  std::optional<double> fps;       // rounded to three decimals
  std::optional<bool> has_audio;   // whether any stream is an audio stream
  bool operator==(const VideoMeta&) const = default;
};

// The six fields in declaration order, every one present: null where absent.
nlohmann::ordered_json to_json(const VideoMeta& meta);

// The absolute path of an outside program ("ffmpeg", "ffprobe"): the first of
// /opt/homebrew/bin, /usr/local/bin and /usr/bin that holds an entry of that name (links
// followed, not checked for being executable), else the directories of PATH. The answer,
// found or not, is kept for the life of the process. Never fails.
std::optional<std::filesystem::path> find_tool(std::string_view name);
// Tests: sets the kept answer for `name` (nullopt: "not found").
void set_found_tool_for_test(std::string_view name, std::optional<std::filesystem::path> path);
// Tests: forgets the kept answer for `name`, so the next find_tool searches again.
void forget_found_tool_for_test(std::string_view name);

// The largest standard output of ffprobe that is read; a longer one counts as no answer.
inline constexpr std::size_t kMaxProbeOutput = std::size_t{8} << 20;

// The longest ffprobe may run: a file that never ends (a FIFO swapped in, a stalled network
// folder) must not hold the caller.
inline constexpr std::chrono::seconds kProbeTimeout{30};

// Measures `path` with ffprobe. The path is made absolute first (a relative text against the
// working folder), so ffprobe never reads it as an address, a protocol or an option. Never
// fails: a missing ffprobe, a failed, cancelled or timed-out run, output over kMaxProbeOutput or
// output that is not JSON all give the record with every field absent. `cancel`, and
// kProbeTimeout passing, end ffprobe and its process group. Blocks the calling thread until
// ffprobe has exited.
VideoMeta probe_meta(const std::filesystem::path& path, const CancelToken& cancel = {});

// The extension tests: the last path component's text after its last dot (invalid bytes
// replaced), lower-cased, against a fixed list. No extension (none, or a name whose only dot is
// its first character) is false.
// mp4, mov, m4v, mkv, avi, webm.
bool is_video_path(std::string_view path);
// wav, mp3, aac, m4a, ogg, aif, flac, opus, aiff.
bool is_audio_path(std::string_view path);
// srt, vtt.
bool is_caption_path(std::string_view path);

// "<stem>.<8 hex>.tmp.<ext>" in `folder`, the digits the head of a fresh uuid_v4: a name for a
// file an outside program writes before it is renamed into place. The extension stays last so
// that ffmpeg picks the container from it. Creates nothing.
std::filesystem::path tmp_in(const std::filesystem::path& folder, std::string_view stem,
                             std::string_view ext);

// `count` still JPEG frames of the video at `path` (an admitted, canonical path); `cancel` stops
// the programs that make them.
using FramePaths = std::function<std::expected<std::vector<std::filesystem::path>, AppError>(
    const std::filesystem::path& path, std::uint32_t count, const CancelToken& cancel)>;
// Tests: replaces the frame extraction (empty restores the default). Returns the previous one.
FramePaths set_llm_frame_paths(FramePaths frames);
// The installed frame extraction; by default llm_frame_paths of derivatives.hpp.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, AppError> frames_for_model(
    const std::filesystem::path& path, std::uint32_t count, const CancelToken& cancel);

}  // namespace zorv::video
