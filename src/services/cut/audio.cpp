/*
 * Decides what the cut sounds like and writes the ffmpeg filter text that carries it out.
 * plan_audio settles the mode, the kept scratch track and the user's note; mix_filter then reads
 * that mode beside the clip plan and emits the chains, joined by semicolons. The graph refers to
 * inputs by number, so the ffmpeg command has to list the clips in plan order and put the scratch
 * after the last of them.
 */
#include "cut/audio.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace zorv::cut {

namespace {

// Seconds by which scratch and picture may differ and still count as equally long. For a 10 s
// picture, a 10.00005 s scratch is simply "laid", while 10.001 s is reported as trimmed.
constexpr double kTolerance = 0.0001;

std::string join(const std::vector<std::string>& chains) {
  std::string out;
  for (const std::string& chain : chains) {
    if (!out.empty()) out += ';';
    out += chain;
  }
  return out;
}

}  // namespace

std::string_view audio_mode_text(AudioMode mode) {
  switch (mode) {
    case AudioMode::Scratch: return "scratch";
    case AudioMode::Clips: return "clips";
    case AudioMode::Silence: break;
  }
  return "silence";
}

std::string six_decimals(double v) { return fmt::format("{:.6f}", v); }

std::string plain_number(double v) {
  // Large enough for the fixed form of every finite double, whose shortest text stays below 350
  // characters even near the ends of the range.
  std::array<char, 400> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  std::string out(buf.data(), end);
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

std::expected<CutAudioPlan, std::string> plan_audio(std::optional<ScratchSource> scratch,
                                                    std::vector<std::string> extra_audio, bool any_clip_audio,
                                                    double length_s) {
  const std::string extra =
      extra_audio.empty() ? std::string() : fmt::format(" Extra audio not mixed: {}.", name_list(extra_audio));
  CutAudioPlan plan;
  if (!scratch) {
    plan.note =
        "Clip audio, trimmed with picture. Clips without an audio stream get silence of their measured length. "
        "Stills are not in this mix." +
        extra;
    plan.mode = any_clip_audio ? AudioMode::Clips : AudioMode::Silence;
    plan.extra_audio = std::move(extra_audio);
    return plan;
  }
  const std::optional<double> d = scratch->duration_s;
  // The negated comparison also turns away NaN; zero and negative lengths are refused with it.
  if (!d || !std::isfinite(*d) || !(*d > 0)) {
    return std::unexpected(fmt::format(
        "No measured length for {}, so the scratch cannot be laid to picture. Install ffprobe so the source's "
        "own length can be read.",
        scratch->asset));
  }
  // Only the wording depends on this comparison: mix_filter emits the same trim and pad chain in
  // all three cases.
  std::string first;
  if (*d > length_s + kTolerance) {
    first = fmt::format("Scratch {} trimmed to picture ({}s).", scratch->asset, plain_number(length_s));
  } else if (*d < length_s - kTolerance) {
    first = fmt::format("Scratch {} padded with silence to picture ({}s).", scratch->asset, plain_number(length_s));
  } else {
    first = fmt::format("Scratch {} laid from the start of picture.", scratch->asset);
  }
  plan.note = first + extra;
  plan.mode = AudioMode::Scratch;
  plan.scratch = std::move(scratch);
  plan.extra_audio = std::move(extra_audio);
  return plan;
}

std::string mix_filter(const CutPlan& plan, const CutAudioPlan& audio) {
  std::vector<std::string> chains;
  const std::size_t n = plan.clips.size();
  const std::string w = std::to_string(plan.width), h = std::to_string(plan.height);
  const std::string f = plain_number(plan.fps);
  for (std::size_t i = 0; i < n; ++i) {
    // concat needs matching frame size and pixel shape from its inputs, so each clip is fitted
    // inside the frame and centred on padding. A 3840x1600 clip in a 1920x1080 plan scales to
    // 1920x800 and gets 140 rows above and below.
    chains.push_back(fmt::format(
        "[{0}:v]scale={1}:{2}:force_original_aspect_ratio=decrease,pad={1}:{2}:(ow-iw)/2:(oh-ih)/2,setsar=1,"
        "fps={3},format=yuv420p,setpts=PTS-STARTPTS[v{0}]",
        i, w, h, f));
  }
  const std::string length = six_decimals(plan.length_s);
  if (audio.mode == AudioMode::Clips) {
    std::string join_in;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string d = six_decimals(plan.clips[i].duration_s);
      if (plan.clips[i].has_audio) {
        // atrim cuts sound that runs past the clip and apad fills sound that stops early, so both
        // cases end at the clip's duration and later clips stay in sync with their picture.
        chains.push_back(fmt::format("[{0}:a]{1},atrim=0:{2},asetpts=PTS-STARTPTS,apad=whole_dur={2}[a{0}]", i,
                                     kAudioFormat, d));
      } else {
        // A clip without sound still needs an audio pad, because concat with a=1 expects one for
        // each segment.
        chains.push_back(fmt::format("anullsrc=r=48000:cl=stereo:d={1},{2}[a{0}]", i, d, kAudioFormat));
      }
      join_in += fmt::format("[v{0}][a{0}]", i);
    }
    // The pads must alternate picture and sound per segment, as in [v0][a0][v1][a1].
    chains.push_back(join_in + fmt::format("concat=n={}:v=1:a=1[outv][outa]", n));
    return join(chains);
  }
  std::string join_in;
  for (std::size_t i = 0; i < n; ++i) join_in += fmt::format("[v{}]", i);
  chains.push_back(join_in + fmt::format("concat=n={}:v=1:a=0[outv]", n));
  if (audio.mode == AudioMode::Scratch) {
    // Here the track is fitted once to the whole cut instead of clip by clip.
    chains.push_back(
        fmt::format("[{0}:a]{1},atrim=0:{2},asetpts=PTS-STARTPTS,apad=whole_dur={2}[outa]", n, kAudioFormat, length));
  } else {
    chains.push_back(fmt::format("anullsrc=r=48000:cl=stereo:d={},{}[outa]", length, kAudioFormat));
  }
  return join(chains);
}

}  // namespace zorv::cut
