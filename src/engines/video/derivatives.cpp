/*
 * Turns a source video into cached stills and a smaller playable copy by running outside programs.
 * A request reads the source's size and time, hashes them with the path and kind into a key,
 * creates and prunes the cache folder, and only then looks for a file under that key. On a miss a
 * program writes a temporary name in the same folder, and rename_into_place publishes it. Because
 * pruning precedes the lookup, an entry past its age is gone before it could be returned. This
 * code keeps no state in memory; concurrent calls share just the folders.
 */
#include "video/derivatives.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/scratch.hpp"
#include "video/video.hpp"

namespace zorv::video {

namespace {

namespace fs = std::filesystem;

// Width is the smaller of 1024 and the source's own; -2 derives the height from the aspect ratio,
// rounded to an even number. A 1920x1080 source gives 1024x576. The inner quotes are for ffmpeg's
// filter parser, which would otherwise take the comma as the end of the filter.
constexpr std::string_view kScaleToPoster = "scale='min(1024,iw)':-2";

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

struct SourceFacts {
  std::uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;
};

// Uses stat, not lstat, so a link yields the facts of the file it points to and replacing that
// file's contents changes the key. A time before 1970 stays 0.
std::expected<SourceFacts, AppError> source_facts(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(AppError::from_errno(errno));
  SourceFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    // Widened to 128 bits before multiplying, so no second count can overflow. 1 s and 500,000,000
    // ns give 1,500,000,000.
    facts.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000U +
                     static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return facts;
}

// Best effort: an unreadable folder or entry is skipped without an error, since a failed clean-up
// must not fail the request. Age is the entry's own modification time, which a cache hit does not
// renew, so a file in regular use is also rebuilt after 30 days. Temporary files left by an
// interrupted process go the same way.
void prune(const fs::path& folder) {
  const SystemTime cutoff = clock().now_utc() - std::chrono::seconds(kDerivativeMaxAgeSeconds);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    struct stat st {};
    // lstat judges a link by its own age, matching unlink, which removes the link and not its
    // target.
    if (::lstat(p.c_str(), &st) != 0) continue;
    const SystemTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    // A folder is not a file: its unlink fails and it stays, as any failed deletion.
    if (mtime < cutoff) (void)::unlink(p.c_str());
  }
}

// An error while looking counts as absent, so callers go on to make the file.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// An input for an outside program: always absolute, so that a text such as "https://…",
// "concat:a|b" or "-x" names a file in the working folder, never an address, a protocol or an
// option.
std::optional<std::string> input_argument(const fs::path& source) {
  // An absolute path is passed on without asking for the working folder, which can itself fail.
  // Nothing is returned when a relative path cannot be resolved, and callers then skip the
  // program.
  if (source.is_absolute()) return process::path_argument(source);
  std::error_code ec;
  fs::path absolute = fs::absolute(source, ec);
  if (ec) return std::nullopt;
  return process::path_argument(absolute);
}

// Runs `program` and answers whether it exited with success having written `out`. A failed run
// (not started, non-zero exit, cancelled, no output) leaves no `out` behind.
bool run_into(const fs::path& program, std::vector<std::string> args, const fs::path& out,
              const CancelToken& cancel) {
  process::Options opts;
  opts.args = std::move(args);
  opts.max_capture_bytes = 0;
  opts.cancel = cancel;
  const auto run = process::run(program.string(), opts);
  // The exit status alone is not enough: ffmpeg can succeed without writing a frame, for instance
  // when the seek point lies past the end of the clip.
  if (run && run->ok() && exists_at(out)) return true;
  remove_quietly(out);
  return false;
}

// Moves a finished temporary file onto its final name; on failure the temporary file goes.
std::expected<void, AppError> rename_into_place(const fs::path& tmp, const fs::path& target) {
  // Both names must be in the same folder, so that the rename is atomic and replaces an existing
  // target in one step. Permissions are narrowed first; done afterwards, the final name would be
  // briefly visible with wider ones.
  ZORV_FAIL_POINT("video.derivative_made");
  std::error_code ec;
  // ffmpeg and the thumbnail copy create their files for everyone to read; what the cache keeps
  // under the data root is the owner's alone, as every other file there.
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) {
    remove_quietly(tmp);
    return std::unexpected(AppError::from_error_code(ec));
  }
  fs::rename(tmp, target, ec);
  if (!ec) return {};
  remove_quietly(tmp);
  return std::unexpected(AppError::from_error_code(ec));
}

// One still frame at `seek` seconds into `source`, made in `tmp` by ffmpeg.
bool still_frame(const fs::path& ffmpeg, const std::string& input, std::string seek,
                 const fs::path& tmp, const CancelToken& cancel) {
  // With -ss ahead of -i, ffmpeg seeks in the input instead of decoding everything up to that
  // point. The output is a single frame.
  return run_into(ffmpeg,
                  {"-y", "-ss", std::move(seek), "-i", input, "-frames:v", "1", "-vf",
                   std::string(kScaleToPoster), "-q:v", "3", process::path_argument(tmp)},
                  tmp, cancel);
}


// The source's last path component as text; empty for a path that ends in a separator, "." or
// "..".
std::string last_component(const fs::path& source) {
  const fs::path name = source.filename();
  if (name == "." || name == "..") return {};
  return path_text(name);
}

// Quick Look's thumbnail of `source`, copied to "<key>.png" in the poster folder. Nothing when
// qlmanage is not on PATH, did not succeed or wrote no thumbnail of the expected name.
std::expected<std::optional<fs::path>, AppError> quick_look_poster(const fs::path& source,
                                                                   const CacheSlot& slot,
                                                                   const CancelToken& cancel) {
  // Two kinds of failure are kept apart here. An empty result means no thumbnail could be had, and
  // poster_path answers with its 422; an error means that the scratch folder, the copy or the
  // rename failed, and it is passed up as it is.
  const auto qlmanage = process::find_program("qlmanage");
  if (!qlmanage) return std::nullopt;
  auto scratch = fsutil::make_scratch_dir("quicklook");
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  const auto input = input_argument(source);
  if (!input) return std::nullopt;
  process::Options opts;
  opts.args = {"-t", "-s", "1024", "-o", scratch->path().string(), *input};
  opts.max_capture_bytes = 0;
  opts.cancel = cancel;
  const auto run = process::run(qlmanage->string(), opts);
  if (!run || !run->ok()) return std::nullopt;
  // qlmanage appends to the whole file name: "clip.mov" becomes "clip.mov.png".
  const fs::path thumbnail = scratch->path() / (last_component(source) + ".png");
  if (!exists_at(thumbnail)) return std::nullopt;
  const fs::path tmp = tmp_in(slot.dir, slot.key, "png");
  std::error_code ec;
  // The thumbnail is copied into the cache folder under a temporary name first, because the
  // scratch folder may be on another file system, where a rename would fail.
  fs::copy_file(thumbnail, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    remove_quietly(tmp);
    return std::unexpected(AppError::from_error_code(ec));
  }
  const fs::path target = slot.dir / (slot.key + ".png");
  if (auto moved = rename_into_place(tmp, target); !moved) return std::unexpected(moved.error());
  return target;
}

}  // namespace

std::string derivative_cache_key(std::string_view path_text, std::uint64_t size,
                                 unsigned __int128 mtime_ns, std::string_view kind) {
  hash::SipHasher13 h;
  // 0xFF never occurs in UTF-8, so it marks the end of a text unambiguously: the bytes of the path
  // cannot run into those of the size. Any change to the order or widths below gives every file a
  // new key and orphans the existing cache.
  static constexpr std::uint8_t kEnd[1] = {0xFF};
  h.update(text::from_utf8_lossy(path_text));
  h.update(hash::ByteSpan(kEnd));
  std::array<std::uint8_t, 8> size_le{};
  // Shifting fixes the byte order whatever the machine's own. A size of 258 gives 02 01 and six
  // zero bytes.
  for (std::size_t i = 0; i < size_le.size(); ++i)
    size_le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  h.update(hash::ByteSpan(size_le));
  std::array<std::uint8_t, 16> time_le{};
  for (std::size_t i = 0; i < time_le.size(); ++i)
    time_le[i] = static_cast<std::uint8_t>(mtime_ns >> (8 * i));
  h.update(hash::ByteSpan(time_le));
  h.update(kind);
  h.update(hash::ByteSpan(kEnd));
  return fmt::format("{:016x}", h.finish());
}

std::expected<CacheSlot, AppError> cache_dir_and_key(const fs::path& source, std::string_view kind,
                                                     std::string_view folder) {
  const auto facts = source_facts(source);
  if (!facts) return std::unexpected(facts.error());
  CacheSlot slot;
  slot.key = derivative_cache_key(source.native(), facts->size, facts->mtime_ns, kind);
  slot.dir = fsutil::data_root() / ".cache" / std::string(folder);
  std::error_code ec;
  // The folder must exist before prune reads it and before callers place temporary files in it.
  fsutil::create_private_dirs(slot.dir, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  prune(slot.dir);
  return slot;
}

std::optional<fs::path> existing_proxy_path(const fs::path& source) {
  // Even this lookup creates the folder and prunes it, so it can delete an expired proxy and then
  // report none.
  const auto slot = cache_dir_and_key(source, kProxyKind, kProxyFolder);
  if (!slot) return std::nullopt;
  fs::path target = slot->dir / (slot->key + ".mp4");
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

std::expected<std::optional<fs::path>, AppError> proxy_path(const fs::path& source,
                                                            const CancelToken& cancel) {
  const auto facts = source_facts(source);
  if (!facts) return std::unexpected(facts.error());
  // The limit itself is still small: 67,108,864 bytes get no proxy, one byte more does.
  if (facts->size <= kProxyMinSourceBytes) return std::nullopt;
  const auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return std::nullopt;
  const auto slot = cache_dir_and_key(source, kProxyKind, kProxyFolder);
  if (!slot) return std::unexpected(slot.error());
  fs::path target = slot->dir / (slot->key + ".mp4");
  if (exists_at(target)) return target;
  const auto input = input_argument(source);
  if (!input) return std::nullopt;
  const fs::path tmp = tmp_in(slot->dir, slot->key, "mp4");
  // Height is capped at 720 and never raised, and the width follows as an even number: 3840x2160
  // becomes 1280x720. The faststart flag moves the index to the front, so a player can begin
  // before it has the whole file.
  const bool made =
      run_into(*ffmpeg,
               {"-y", "-i", *input, "-vf", "scale=-2:'min(720,ih)'", "-c:v", "libx264", "-preset",
                "veryfast", "-crf", "26", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
                process::path_argument(tmp)},
               tmp, cancel);
  if (!made) return std::nullopt;
  if (auto moved = rename_into_place(tmp, target); !moved) return std::unexpected(moved.error());
  return target;
}

std::expected<fs::path, AppError> poster_path(const fs::path& source, const CancelToken& cancel) {
  const auto slot = cache_dir_and_key(source, kPosterKind, kPosterFolder);
  if (!slot) return std::unexpected(slot.error());
  fs::path jpg = slot->dir / (slot->key + ".jpg");
  // Either extension may hold the poster, depending on which program made it, so both are tried
  // before a program runs.
  if (exists_at(jpg)) return jpg;
  fs::path png = slot->dir / (slot->key + ".png");
  if (exists_at(png)) return png;

  if (const auto ffmpeg = find_tool("ffmpeg")) {
    if (const auto input = input_argument(source)) {
      const fs::path tmp = tmp_in(slot->dir, slot->key, "jpg");
      if (still_frame(*ffmpeg, *input, "0.5", tmp, cancel)) {
        // A failed rename ends the request with its error; only a frame that could not be made
        // falls through to Quick Look.
        if (auto moved = rename_into_place(tmp, jpg); !moved) return std::unexpected(moved.error());
        return jpg;
      }
    }
  }
  // A stopped request starts no second program.
  if (!cancel.is_cancelled()) {
    auto quick_look = quick_look_poster(source, *slot, cancel);
    if (!quick_look) return std::unexpected(std::move(quick_look.error()));
    if (*quick_look) return std::move(**quick_look);
  }
  std::string name = last_component(source);
  // A source such as "/videos/" has no last component, so the message names the whole path.
  if (name.empty()) name = path_text(source);
  return std::unexpected(
      AppError::client(422, fmt::format("No poster could be generated for \"{}\".", name)));
}

std::expected<std::vector<fs::path>, AppError> llm_frame_paths(const fs::path& source,
                                                               std::uint32_t count,
                                                               const CancelToken& cancel) {
  auto poster = poster_path(source, cancel);
  if (!poster) return std::unexpected(std::move(poster.error()));
  std::vector<fs::path> frames{std::move(*poster)};
  // A count of 0 becomes 1 and 20 becomes 8. The poster is already the first frame, so the loop
  // below makes n - 1.
  const std::uint32_t n = std::clamp<std::uint32_t>(count, 1, kMaxModelFrames);
  if (n == 1) return frames;
  const auto ffmpeg = find_tool("ffmpeg");
  if (!ffmpeg) return frames;
  const VideoMeta meta = probe_meta(source, cancel);
  // A duration text can parse as infinity or NaN, which would give useless seek times, so it is
  // tested before any arithmetic.
  if (!meta.duration_s || !std::isfinite(*meta.duration_s) || *meta.duration_s <= 1.0)
    return frames;
  const double duration = *meta.duration_s;
  const auto input = input_argument(source);
  if (!input) return frames;
  for (std::uint32_t i = 1; i < n; ++i) {
    if (cancel.is_cancelled()) break;
    // For 10 seconds and n = 4 the times are 2.5, 5 and 7.5; the end itself is never asked for, as
    // no frame lies there.
    const double t = static_cast<double>(i) * duration / static_cast<double>(n);
    // The total belongs in the kind because it moves the frame: "llmframe-2of4" of a 10-second
    // clip is at 2.5 s, "llmframe-2of5" at 2 s.
    const std::string kind = fmt::format("llmframe-{}of{}", i + 1, n);
    const auto slot = cache_dir_and_key(source, kind, kPosterFolder);
    // Once the poster exists, later failures only shorten the list. A slot failure ends the loop,
    // while a failed frame or rename skips just that frame.
    if (!slot) break;
    fs::path target = slot->dir / (slot->key + ".jpg");
    if (exists_at(target)) {
      frames.push_back(std::move(target));
      continue;
    }
    const fs::path tmp = tmp_in(slot->dir, slot->key, "jpg");
    if (!still_frame(*ffmpeg, *input, fmt::format("{:.3f}", t), tmp, cancel)) continue;
    if (rename_into_place(tmp, target)) frames.push_back(std::move(target));
  }
  return frames;
}

}  // namespace zorv::video
