#pragma once
// zorv::video derivatives: the files made from a user's video and cached under the data root's
// ".cache": an H.264 proxy of a large video ("video-proxies"), a poster still and the frames a
// vision model sees ("video-posters"). Each is named by a key over the source's path text, size
// and modification time and the derivative's kind, written by ffmpeg (or, for a poster, Quick
// Look's qlmanage where the machine has it) into a temporary file and renamed into place only
// when the program succeeded, so a cached file is complete or absent. Entries older than 30 days
// are deleted whenever a key is computed for their folder.
//
// Every program runs as the leader of its own process group with the caller's cancel token: a
// cancelled run is stopped with everything it started and counts as a failed one. Inputs reach
// the programs as absolute paths. All functions block the calling thread while the programs run;
// any thread may call them, concurrently (two requests for one derivative each write their own
// temporary file and the later rename wins).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::video {

// Sources up to this size are played as they are: they get no proxy.
inline constexpr std::uint64_t kProxyMinSourceBytes = 67'108'864;
// A cache entry whose modification time is older than this is deleted.
inline constexpr std::int64_t kDerivativeMaxAgeSeconds = 2'592'000;
inline constexpr std::string_view kProxyFolder = "video-proxies";
inline constexpr std::string_view kPosterFolder = "video-posters";
inline constexpr std::string_view kProxyKind = "proxy720";
inline constexpr std::string_view kPosterKind = "poster";
// Frames for a model request: at least 1 (the poster), at most 8.
inline constexpr std::uint32_t kMaxModelFrames = 8;

// 16 lower-case hex digits of SipHash-1-3 (zero key) over: the path text (invalid UTF-8
// replaced) and 0xFF, the size as 8 bytes little-endian, the modification time in nanoseconds
// since 1970 as 16 bytes little-endian (the caller passes 0 for an unreadable time or one
// before 1970), the kind text and 0xFF.
std::string derivative_cache_key(std::string_view path_text, std::uint64_t size,
                                 unsigned __int128 mtime_ns, std::string_view kind);

struct CacheSlot {
  std::filesystem::path dir;  // data root / ".cache" / folder, created
  std::string key;
};

// The key of `kind` for `source` (its metadata read, links followed) and the cache folder
// `folder` (kProxyFolder or kPosterFolder), created with its parents and then pruned of entries
// older than kDerivativeMaxAgeSeconds. The key is over the path text as given. Io errors from
// the source's metadata or the folder.
[[nodiscard]] std::expected<CacheSlot, AppError> cache_dir_and_key(
    const std::filesystem::path& source, std::string_view kind, std::string_view folder);

// The proxy of `source` when it is already cached as a regular file; never encodes, and any
// failure (a missing source, an unwritable cache) is nothing.
std::optional<std::filesystem::path> existing_proxy_path(const std::filesystem::path& source);

// The proxy of a source larger than kProxyMinSourceBytes: the cached one, else ffmpeg makes it
// (H.264 at most 720 pixels high, AAC, the index first). Nothing for a small source (tested
// before ffmpeg is looked for or a folder is made), without ffmpeg, or when the encode failed
// or was cancelled. Io errors: the source's metadata, the cache folder, the final rename.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, AppError> proxy_path(
    const std::filesystem::path& source, const CancelToken& cancel = {});

// The poster of `source`: the cached ".jpg", else the cached ".png", else one frame at 0.5 s
// made by ffmpeg (at most 1024 wide, never enlarged), else Quick Look's thumbnail when a
// qlmanage program is on PATH (Linux has none) and the token has not ended. Neither: Client 422
// "No poster could be generated for \"<last path component>\".". Io errors as cache_dir_and_key,
// and the final rename or copy.
[[nodiscard]] std::expected<std::filesystem::path, AppError> poster_path(
    const std::filesystem::path& source, const CancelToken& cancel = {});

// The poster, then up to `count` - 1 more frames (count clamped to 1..kMaxModelFrames) at
// i x duration / n seconds, each cached under "llmframe-<i+1>of<n>". The poster alone without
// ffmpeg, without a measured duration or for a clip of 1 second or less; a frame that cannot be
// made is left out and the rest keep their time order. Fails only with poster_path's errors.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, AppError> llm_frame_paths(
    const std::filesystem::path& source, std::uint32_t count, const CancelToken& cancel = {});

}  // namespace zorv::video
