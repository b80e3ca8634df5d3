/*
 * Renders one cut with a single ffmpeg run and files the result into the project. Timing, sound,
 * captions and encoder are all planned first, so a cut that cannot work is refused before a
 * scratch folder exists. The render then writes the caption script and fonts beside the output and
 * runs ffmpeg in that folder. Only a finished file reaches the save, which runs inside an account
 * write for the generation the caller read at the start. The scratch folder must live until that
 * save returns, because the output lies in it.
 */
#include "cut/render.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "platform/process.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/scratch.hpp"
#include "video/video.hpp"
#include "workspace/images.hpp"

// The caption faces of family "Inter" (src/engines/fonts/data), written into each render's "fonts"
// folder: the build's source tree is not there on an installed machine.
extern "C" const char zorv_cut_inter_bold_begin[];
// Only the addresses of these symbols count: end minus begin is the face's length in bytes.
extern "C" const char zorv_cut_inter_bold_end[];
extern "C" const char zorv_cut_inter_regular_begin[];
extern "C" const char zorv_cut_inter_regular_end[];

namespace zorv::cut {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kH264Note = "h.264 in an MP4. Watchable delivery.";
constexpr std::string_view kProresNote = "ProRes 422 HQ in a MOV. Interchange, not a social file.";

// Atomic because renders on several threads may read it while a test sets it.
std::atomic<bool> g_fail_font_writes{false};

AppError render_refusal(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

std::string errno_text(int err) { return std::generic_category().message(err); }

// The whole of `bytes` into a new or truncated file; the errno on failure.
std::expected<void, int> write_file(const fs::path& path, std::string_view bytes) {
  // Readable by the owner only, and closed on exec so that a program started by another thread
  // does not inherit the descriptor.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  std::size_t done = 0;
  // One write may take fewer bytes than asked, so the loop goes on from what has been written so
  // far.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything; the same range is tried again.
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

AppError font_staging_error(int err, std::string_view what) {
  return AppError(app_error::Io{io_kind_from_errno(err), err,
                                fmt::format("Couldn't stage the caption face {}: {}", what, os_error_text(err))});
}

// The caption faces in `dir`/"fonts". A face that cannot be written fails the render: ffmpeg would
// otherwise burn the captions in whatever face fontconfig finds.
std::expected<void, AppError> write_fonts(const fs::path& dir) {
  const fs::path fonts = dir / "fonts";
  // An existing folder is an error here as well, so `dir` must not hold a "fonts" folder yet. Each
  // render's own scratch folder ensures that.
  if (::mkdir(fonts.c_str(), 0700) != 0) return std::unexpected(font_staging_error(errno, "folder " + fonts.string()));
  struct Face {
    const char* file;
    const char* begin;
    const char* end;
  };
  const Face faces[] = {{"Inter-Bold.ttf", zorv_cut_inter_bold_begin, zorv_cut_inter_bold_end},
                        {"Inter-Regular.ttf", zorv_cut_inter_regular_begin, zorv_cut_inter_regular_end}};
  for (const Face& face : faces) {
    const std::string_view bytes(face.begin, static_cast<std::size_t>(face.end - face.begin));
    // The test switch yields the same kind of result as a real write error, so both take the path
    // below.
    auto written = g_fail_font_writes.load() ? std::expected<void, int>(std::unexpected(EIO))
                                             : write_file(fonts / face.file, bytes);
    if (!written) return std::unexpected(font_staging_error(written.error(), face.file));
  }
  return {};
}

// Both lists give 48 kHz stereo. H.264 uses 8-bit 4:2:0, which players widely support, and
// faststart puts the MP4 index at the front so playback can begin before the whole file has
// arrived; ProRes keeps 10-bit 4:2:2 and uncompressed sound. The lists are built once and shared
// by all renders.
const std::vector<std::string>& encoder_args(bool prores) {
  static const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18",
                                                "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                                                "-ac", "2", "-ar", "48000", "-movflags", "+faststart"};
  static const std::vector<std::string> pro = {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt",
                                               "yuv422p10le", "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2"};
  return prores ? pro : h264;
}

// An input path as ffmpeg gets it: absolute, since ffmpeg runs in the output's folder.
std::string input_argument(const fs::path& p) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  return process::path_argument(ec ? p : absolute);
}

// True when `path` lies inside `folder` (both made absolute and normal, links resolved where
// they exist).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist yet. If resolving fails, the
  // comparison uses the path made normal by its text alone.
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path).lexically_normal();
  fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) f = fs::absolute(folder).lexically_normal();
  auto pi = p.begin();
  // Compares whole path components, not characters, so "/data/.cache2" does not count as inside
  // "/data/.cache". A path equal to the folder does count as inside.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The byte length of the UTF-8 sequence at s[i], or 1 for a byte that begins none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  // C0 and C1 could only begin overlong forms, and F5 and above would lie past the last Unicode
  // character, so neither begins a sequence.
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b >= 0xE0 && b <= 0xEF) len = 3;
  else if (b >= 0xF0 && b <= 0xF4) len = 4;
  // A sequence cut off by the end of the text, or with wrong following bytes, counts as one single
  // byte; the caller always moves forward.
  if (len == 1 || i + len > s.size()) return 1;
  if (!text::is_valid_utf8(s.substr(i, len))) return 1;
  return len;
}

}  // namespace

std::expected<CutEncode, std::string> encode_preset(std::optional<std::string_view> preset) {
  // The text as given is kept for the refusal message; only the trimmed, lower-cased copy is
  // compared.
  const std::string_view given = preset ? *preset : std::string_view("h264");
  const std::string p = text::to_ascii_lowercase(text::trim(given));
  if (p.empty() || p == "h264" || p == "h.264") return CutEncode{std::string(kH264Note), "mp4", false};
  if (p == "prores") return CutEncode{std::string(kProresNote), "mov", true};
  return std::unexpected(
      fmt::format("\"{}\" is not an encode preset. Use h264 (MP4) or prores (MOV).", given));
}

// Works in two passes: characters are mapped first, then the words are joined with single spaces.
// "Été  cut!" with "mp4" becomes "_t_  cut_" and then "_t_ cut_ cut.mp4".
std::string cut_file_name(std::string_view name, std::string_view ext) {
  std::string mapped;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == ' ' || c == '_' || c == '-';
      mapped += keep ? c : '_';
      ++i;
      continue;
    }
    mapped += '_';
    // Steps over the whole character, so a letter of several bytes leaves one underscore and not
    // one for each byte.
    i += utf8_length(name, i);
  }
  std::string words;
  for (std::size_t i = 0; i < mapped.size();) {
    while (i < mapped.size() && is_white(mapped[i])) ++i;
    const std::size_t start = i;
    while (i < mapped.size() && !is_white(mapped[i])) ++i;
    if (i > start) {
      if (!words.empty()) words += ' ';
      words.append(mapped, start, i - start);
    }
  }
  // Reached for an empty name or one of spaces only. A name of punctuation has already become
  // underscores and keeps them.
  if (words.empty()) words = "cut";
  return fmt::format("{} cut.{}", words, ext);
}

nlohmann::ordered_json to_json(const CutResult& r) {
  using OJson = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  return OJson{{"file_name", r.file_name},
               {"path", r.path},
               {"width", r.width},
               {"height", r.height},
               {"fps", r.fps},
               {"length_s", r.length_s},
               {"clip_count", r.clip_count},
               {"audio", r.audio},
               {"scratch", opt(r.scratch)},
               {"audio_note", r.audio_note},
               {"captions", r.captions},
               {"caption_file", opt(r.caption_file)},
               {"caption_note", r.caption_note},
               {"encode", r.encode},
               {"encode_note", r.encode_note}};
}

// Builds the argument list in the order ffmpeg reads it: global options, each input after its own
// options, the filter graph, the encoder, the output. The caption script and fonts must be on disk
// before the run, because the graph refers to them.
std::expected<void, std::string> run_concat(const fs::path& ffmpeg, const CutPlan& plan,
                                            const CutAudioPlan& audio, const CaptionPlan& captions,
                                            bool prores, const fs::path& output, const CancelToken& cancel) {
  const fs::path dir = output.parent_path();
  {
    // The error code is not looked at here; without the folder, the caption write below fails and
    // reports it.
    std::error_code ec;
    fsutil::create_private_dirs(dir, ec);
  }

  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
  for (const CutClip& clip : plan.clips) {
    // Options placed before an input apply to that input only. A clip from 2 to 7 seconds gets
    // "-ss" 2 and "-t" 5, so the time limit is a length and not an end point.
    if (clip.start_s > 0) args.insert(args.end(), {"-ss", six_decimals(clip.start_s)});
    args.insert(args.end(), {"-t", six_decimals(clip.duration_s), "-i", input_argument(clip.path)});
  }
  // Comes after the clips, so that clip i stays input i and the scratch track's index equals the
  // number of clips.
  if (audio.mode == AudioMode::Scratch && audio.scratch)
    args.insert(args.end(), {"-i", input_argument(audio.scratch->path)});

  // The graph has to leave its picture in [outv] and its sound in [outa]; the caption filter and
  // the mapping below rely on both labels.
  std::string graph = mix_filter(plan, audio);
  if (auto w = write_file(dir / "captions.ass", format_ass(captions.cues, plan.width, plan.height)); !w)
    return std::unexpected("Couldn't write captions: " + errno_text(w.error()));
  // Thrown because the return type carries only text; render_cut_to_project catches it and passes
  // on the Io error unchanged.
  if (auto fonts = write_fonts(dir); !fonts) throw std::move(fonts.error());
  // The relative names work because ffmpeg runs in `dir`. They also keep the folder's path out of
  // the filter text, where characters such as ":" would need escaping.
  graph += ";[outv]subtitles=captions.ass:fontsdir=fonts:charenc=UTF-8[outc]";

  args.insert(args.end(), {"-filter_complex", graph, "-map", "[outc]", "-map", "[outa]"});
  const auto& encoder = encoder_args(prores);
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.push_back(input_argument(output));

  process::Options opts;
  opts.args = std::move(args);
  opts.cwd = dir;
  opts.max_capture_bytes = 0;
  opts.max_stderr_capture_bytes = kMaxFfmpegErrorBytes;
  opts.cancel = cancel;
  auto run = process::run(ffmpeg.native(), opts);
  if (!run) return std::unexpected("Couldn't start ffmpeg: " + run.error().message());
  // Checked before the exit code, since a stopped ffmpeg also ends badly and would otherwise be
  // reported as a failed render. The token's own reason wins; without one, the run's flags decide
  // between timed out and cancelled.
  if (run->cancelled || run->timed_out) {
    const CancelReason reason = cancel.reason();
    throw Cancelled(reason == CancelReason::None ? (run->timed_out ? CancelReason::TimedOut : CancelReason::Cancelled)
                                                 : reason);
  }

  std::error_code ec;
  // An exit code of 0 alone is not enough: the output must exist as a regular file.
  if (run->exit_code == 0 && fs::is_regular_file(output, ec)) return {};
  // Decoded leniently, because the text may quote file names in other encodings or be cut inside a
  // character by the size limit.
  const std::string err(text::trim(text::from_utf8_lossy(run->err)));
  if (prores && (err.find("Unknown encoder") != std::string::npos || err.find("prores") != std::string::npos))
    return std::unexpected(
        std::string("This ffmpeg has no ProRes encoder. Render h264, or install an ffmpeg built with prores_ks."));
  if (!err.empty()) return std::unexpected("ffmpeg could not write this cut: " + err);
  return std::unexpected(std::string("ffmpeg could not write this cut."));
}

std::expected<CutResult, AppError> render_cut_to_project(std::string_view project_id, std::string_view name,
                                                         CutIntake intake, std::optional<std::string_view> preset,
                                                         std::uint64_t generation, const CancelToken& cancel) {
  cancel.check();
  auto plan = build_cut(intake.sources);
  if (!plan) return std::unexpected(render_refusal(std::move(plan.error())));
  // Taken from the finished plan, where a clip whose sound is unknown counts as silent.
  const bool any_clip_audio =
      std::any_of(plan->clips.begin(), plan->clips.end(), [](const CutClip& c) { return c.has_audio; });
  // Moves the scratch track and the extra audio names out of `intake`, so they must not be read
  // from it afterwards. The chosen track is found in `audio` from here on.
  auto audio = plan_audio(std::move(intake.scratch), std::move(intake.extra_audio), any_clip_audio, plan->length_s);
  if (!audio) return std::unexpected(render_refusal(std::move(audio.error())));
  auto captions = plan_captions(plan->clips, intake.caption, intake.extra_captions, plan->length_s);
  if (!captions) return std::unexpected(render_refusal(std::move(captions.error())));
  auto encode = encode_preset(preset);
  if (!encode) return std::unexpected(render_refusal(std::move(encode.error())));
  // Looked up after all planning, so a problem with the cut itself is reported even on a machine
  // without ffmpeg.
  const auto ffmpeg = video::find_tool("ffmpeg");
  if (!ffmpeg)
    return std::unexpected(
        render_refusal("Install ffmpeg to render a cut. A poster can live without it; a render cannot."));

  // Owns the folder that holds the output. Giving it a shorter scope would remove the file before
  // the save has read it.
  auto folder = fsutil::make_scratch_dir("cut");
  if (!folder)
    return std::unexpected(render_refusal("Couldn't make a temp folder for the cut: " + folder.error().message()));
  const fs::path output = folder->path() / ("cut." + encode->ext);
  try {
    if (auto ran = run_concat(*ffmpeg, *plan, *audio, *captions, encode->prores, output, cancel); !ran)
      return std::unexpected(render_refusal(std::move(ran.error())));
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  // The output exists by now, so any links in its path can be resolved before the comparison.
  if (lies_inside(output, fsutil::data_root() / ".cache"))
    return std::unexpected(render_refusal(
        "Refusing to write a cut under .cache \u2014 media_sync would hide it from teammates."));

  // A call that was stopped after ffmpeg finished still saves nothing.
  cancel.check();
  const std::string requested = cut_file_name(name, encode->ext);
  // Opened only now, so the account write spans the save and not the long render. It fails if the
  // generation has moved since the caller read it.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  auto saved = workspace::save_media_file_from_path(project_id, output, requested);
  // Ended before the result is looked at, so a failed save releases it too.
  write->release();
  if (!saved) return std::unexpected(std::move(saved.error()));

  const fs::path saved_path(*saved);
  CutResult r;
  // The name is read back from the path the save returned; the requested name stands in only if
  // that path has no last part.
  r.file_name = saved_path.has_filename() ? text::from_utf8_lossy(saved_path.filename().native()) : requested;
  r.path = *saved;
  r.width = plan->width;
  r.height = plan->height;
  r.fps = plan->fps;
  r.length_s = plan->length_s;
  r.clip_count = plan->clips.size();
  r.audio = std::string(audio_mode_text(audio->mode));
  if (audio->scratch) r.scratch = audio->scratch->asset;
  r.audio_note = audio->note;
  r.captions = captions->from_clip_names ? "edl" : "file";
  r.caption_file = captions->file;
  r.caption_note = captions->note;
  r.encode = encode->prores ? "prores" : "h264";
  r.encode_note = encode->note;
  return r;
}

// Applies to the whole process and stays set until it is called again with false.
void fail_font_writes_for_test(bool fail) { g_fail_font_writes.store(fail); }

}  // namespace zorv::cut
