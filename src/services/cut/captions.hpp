#pragma once
// zorv::cut captions: the burned-in captions of a cut: the cues of the Look's SRT or WebVTT file
// (or, without one, the clips' names on the cut's timeline), fitted to the cut, and the ASS
// script that the renderer burns. Refuses, with a sentence for the user, rather than invent
// words or times. Pure text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cut/intake.hpp"
#include "cut/plan.hpp"

namespace zorv::cut {

struct CaptionCue {
  std::string text;  // lines joined by "\n", never empty
  double start_s = 0;
  double end_s = 0;
  bool operator==(const CaptionCue&) const = default;
};

struct CaptionPlan {
  std::vector<CaptionCue> cues;  // never empty
  std::string note;
  std::optional<std::string> file;  // the caption file's asset name; absent for clip names
  bool from_clip_names = false;
  std::vector<std::string> extra_captions;
};

// The cues to burn, or the refusal text.
[[nodiscard]] std::expected<CaptionPlan, std::string> plan_captions(
    const std::vector<CutClip>& clips, const std::optional<CaptionSource>& caption,
    const std::vector<std::string>& extra_captions, double length_s);

// "[h]h:mm:ss.fff" or "m[m]:ss.fff" ("," as the separator when the text has one), 1 to 3
// fraction digits; nothing for any other text.
std::optional<double> parse_caption_time(std::string_view text);
// 1 to 3 digits after the separator as a fraction of a second ("5" is 0.5, "45" 0.45).
std::optional<double> ms_frac(std::string_view digits);
// The displayable words of a cue body: override blocks, tags and stray angle brackets gone,
// lines trimmed, empty lines dropped.
std::string clean_caption_text(std::string_view text);
// The cues inside [0, length_s], trimmed to it; the rest dropped. Order kept.
std::vector<CaptionCue> clamp_cues(std::vector<CaptionCue> cues, double length_s);
// The whole ASS (v4.00+) script for a frame of width x height.
std::string format_ass(const std::vector<CaptionCue>& cues, std::uint32_t width, std::uint32_t height);
// Backslashes doubled, "{" escaped, line feeds as "\N".
std::string escape_ass_text(std::string_view text);

}  // namespace zorv::cut
