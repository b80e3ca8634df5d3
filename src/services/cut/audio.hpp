#pragma once
// zorv::cut audio: the cut's one audio track (the Look's scratch track laid to picture, else the
// clips' own sound, else silence) with the note the user sees about it, and the ffmpeg filter
// graph that conforms every clip to the plan, joins them and builds that track. Pure text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cut/intake.hpp"
#include "cut/plan.hpp"

namespace zorv::cut {

// The audio format inside every graph.
inline constexpr std::string_view kAudioFormat =
    "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";

enum class AudioMode { Scratch, Clips, Silence };
// "scratch", "clips", "silence".
std::string_view audio_mode_text(AudioMode mode);

struct CutAudioPlan {
  std::optional<ScratchSource> scratch;
  std::vector<std::string> extra_audio;
  std::string note;
  AudioMode mode = AudioMode::Silence;
};

// The track and its note, or the text of a scratch track without a measured length.
[[nodiscard]] std::expected<CutAudioPlan, std::string> plan_audio(
    std::optional<ScratchSource> scratch, std::vector<std::string> extra_audio, bool any_clip_audio,
    double length_s);

// The -filter_complex text: one video chain per clip, then the mode's audio chains and the join;
// it labels the picture [outv] and the sound [outa]. Clip i is input i; the scratch is input n.
std::string mix_filter(const CutPlan& plan, const CutAudioPlan& audio);

// Six digits after the point, rounded: 4.25 is "4.250000".
std::string six_decimals(double v);
// The shortest text that reads back as `v`, without exponent or a trailing ".0": 25, 29.97.
std::string plain_number(double v);

}  // namespace zorv::cut
