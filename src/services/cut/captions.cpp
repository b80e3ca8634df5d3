/*
 * Turns a caption file, or the clip names when there is none, into timed cues and then into an ASS
 * script. plan_captions is the entry: it has read_cues split the file into blocks, parse the times
 * and clean the words, and then has clamp_cues fit the result to the cut. format_ass is a separate
 * later step that takes the finished cues and escapes their text itself, so cues carry plain words
 * until then. Failures travel back as sentences for the user, and a caption file that yields
 * nothing is refused instead of being replaced by clip names.
 */
#include "cut/captions.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zorv::cut {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The search resumes behind each match in the source, so inserted text is not scanned again;
// doubling backslashes relies on this. `from` must not be empty, or the position would stop
// advancing.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, at)) {
    out.append(s, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(s, at, std::string::npos);
  return out;
}

// Returns at least one piece, even for empty input, which lets callers use front() freely. The
// pieces are views into `s`, whose storage must outlive them; `sep` must not be empty.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (std::size_t hit = s.find(sep); hit != std::string_view::npos; hit = s.find(sep, at)) {
    out.push_back(s.substr(at, hit - at));
    at = hit + sep.size();
  }
  out.push_back(s.substr(at));
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

double digits_value(std::string_view s) {
  double v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One pass of tag removal: a "<" with a ">" later and no "<" between goes with everything through
// that ">".
std::string strip_tags_once(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      // Looking for either bracket makes the innermost pair match: in "<<b>i>" the first "<" is
      // kept and "<b>" goes, leaving "<i>" for the next pass.
      const std::size_t next = s.find_first_of("<>", i + 1);
      if (next != std::string_view::npos && s[next] == '>') {
        i = next + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Starts with a space because it is appended directly to a finished sentence.
std::string extra_note(const std::vector<std::string>& extra) {
  if (extra.empty()) return {};
  return " Extra captions not burned: " + name_list(extra) + ".";
}

std::expected<std::vector<CaptionCue>, std::string> read_cues(const CaptionSource& caption) {
  std::string text = replace_all(caption.text, kBom, "");
  // CRLF has to be handled before lone CR, otherwise each CRLF would become two line feeds and
  // look like the blank line that separates blocks.
  text = replace_all(std::move(text), "\r\n", "\n");
  text = replace_all(std::move(text), "\r", "\n");
  const std::string_view body = text::trim(text);
  if (body.empty()) {
    return std::unexpected(fmt::format(
        "{} is empty, so there is nothing to burn. Drop a caption file with cues, or leave it off this Look to "
        "burn clip names from the cut.",
        caption.asset));
  }
  std::vector<CaptionCue> cues;
  for (const std::string_view block : split(body, "\n\n")) {
    const std::vector<std::string_view> lines = split(block, "\n");
    const std::string head = ascii_upper(lines.front());
    // These blocks hold no cues, and a comment block may well contain an arrow that would
    // otherwise be read as a timing line.
    if (head == "WEBVTT" || head == "STYLE" || head == "REGION" || head.starts_with("NOTE")) continue;
    // The timing line is searched for, not expected at a fixed place, so an SRT number or a WebVTT
    // identifier above it is passed over. A block without one is ignored.
    const auto timing = std::ranges::find_if(lines, [](std::string_view l) { return l.find(" --> ") != l.npos; });
    if (timing == lines.end()) continue;
    const std::size_t arrow = timing->find(" --> ");
    const std::string_view start_text = timing->substr(0, arrow);
    std::string_view rest = timing->substr(arrow + 5);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    // The end time stops at the first white space, which leaves out WebVTT cue settings such as
    // "align:start" that may follow it.
    std::size_t run = 0;
    while (run < rest.size() && !is_space(rest[run])) ++run;
    const auto start = parse_caption_time(start_text);
    const auto end = parse_caption_time(rest.substr(0, run));
    // One unreadable time refuses the whole file. This comes before the words are looked at, so it
    // holds for cues without text as well.
    if (!start || !end) {
      return std::unexpected(
          fmt::format("{} has a cue whose times cannot be read. Fix that cue rather than guessing a burn.", caption.asset));
    }
    std::string words;
    for (auto it = timing + 1; it != lines.end(); ++it) {
      if (it != timing + 1) words += '\n';
      words += *it;
    }
    std::string cleaned = clean_caption_text(words);
    if (cleaned.empty()) continue;
    cues.push_back({std::move(cleaned), *start, *end});
  }
  return cues;
}

// Rounds to whole centiseconds before splitting into fields so that carries work: 59.999 s becomes
// 6000 and prints as 0:01:00.00, not as 60 seconds. Negative and NaN times print as zero.
std::string ass_time(double t) {
  double c = std::round(t * 100);
  if (!(c > 0)) c = 0;
  const auto cs = static_cast<std::uint64_t>(c);
  return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, (cs % 360000) / 6000, (cs % 6000) / 100, cs % 100);
}

// Clears the lowest bit, so 1081 gives 1080, and keeps 2 as the minimum for 0 and 1.
std::uint32_t even_side(std::uint32_t v) {
  const std::uint32_t even = v & ~std::uint32_t{1};
  return even < 3 ? 2 : even;
}

long style_value(double scaled, double floor) { return std::lround(std::max(scaled, floor)); }

}  // namespace

std::optional<double> ms_frac(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || !all_digits(digits)) return std::nullopt;
  std::string padded(digits);
  // Zeros go on the right because the digits are a fraction: "5" becomes "500" and then 0.5, not
  // 0.005.
  padded.resize(3, '0');
  return digits_value(padded) / 1000.0;
}

// Splits at the last separator, then checks the clock fields by length and digits, so signs and
// inner spaces fail. Minutes and seconds have no upper limit of 59. "1:02:03.25" gives 3600 + 120
// + 3 + 0.25 = 3723.25.
std::optional<double> parse_caption_time(std::string_view raw) {
  const std::string_view text = text::trim(raw);
  const char sep = text.find(',') != std::string_view::npos ? ',' : '.';
  const std::size_t cut = text.rfind(sep);
  if (cut == std::string_view::npos) return std::nullopt;
  const auto fraction = ms_frac(text.substr(cut + 1));
  if (!fraction) return std::nullopt;
  const std::vector<std::string_view> parts = split(text.substr(0, cut), ":");
  auto field = [](std::string_view p, std::size_t min, std::size_t max) {
    return p.size() >= min && p.size() <= max && all_digits(p);
  };
  if (parts.size() == 3) {
    if (!field(parts[0], 1, 2) || !field(parts[1], 2, 2) || !field(parts[2], 2, 2)) return std::nullopt;
    return digits_value(parts[0]) * 3600 + digits_value(parts[1]) * 60 + digits_value(parts[2]) + *fraction;
  }
  if (parts.size() == 2) {
    if (!field(parts[0], 1, 2) || !field(parts[1], 2, 2)) return std::nullopt;
    return digits_value(parts[0]) * 60 + digits_value(parts[1]) + *fraction;
  }
  return std::nullopt;
}

std::string clean_caption_text(std::string_view raw) {
  const std::string no_bom = replace_all(std::string(raw), kBom, "");
  std::string s;
  for (std::size_t i = 0; i < no_bom.size();) {
    if (no_bom[i] == '{' && i + 1 < no_bom.size() && no_bom[i + 1] == '\\') {
      const std::size_t close = no_bom.find('}', i + 2);
      // An override block that is not closed takes the rest of the text with it. A brace without a
      // backslash after it is ordinary text and stays.
      if (close == std::string::npos) break;
      i = close + 1;
      continue;
    }
    s += no_bom[i++];
  }
  // Removing one tag can bring the halves of another together, so passes repeat until nothing
  // changes. Each changing pass shortens the text, which guarantees an end.
  for (;;) {
    std::string next = strip_tags_once(s);
    if (next == s) break;
    s = std::move(next);
  }
  std::erase_if(s, [](char c) { return c == '<' || c == '>' || c == '\r'; });
  std::string out;
  for (const std::string_view line : split(s, "\n")) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  return std::string(text::trim(out));
}

// With a length of 10, a cue from 8 to 12 is cut to 8 to 10, and one starting at 10 is dropped
// because nothing of it remains. The strict comparison also drops cues that end before they start.
std::vector<CaptionCue> clamp_cues(std::vector<CaptionCue> cues, double length_s) {
  std::vector<CaptionCue> out;
  for (CaptionCue& cue : cues) {
    cue.start_s = std::fmax(cue.start_s, 0.0);
    cue.end_s = std::fmin(cue.end_s, length_s);
    if (cue.start_s < cue.end_s) out.push_back(std::move(cue));
  }
  return out;
}

std::string escape_ass_text(std::string_view text) {
  // Backslashes go first; doubling them later would also double the ones added by the next two
  // steps. Line feeds must go because an ASS event occupies a single line.
  std::string out = replace_all(std::string(text), "\\", "\\\\");
  out = replace_all(std::move(out), "{", "\\{");
  return replace_all(std::move(out), "\n", "\\N");
}

std::string format_ass(const std::vector<CaptionCue>& cues, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = even_side(width), h = even_side(height);
  // Sizes follow the frame, with floors for small ones. At 1920x1080 the font is 54, the outline
  // 3, the side margins 77 and the bottom margin 65; at 320x240 the font would be 12 and is raised
  // to 16.
  const long font = style_value(0.05 * h, 16), outline = style_value(0.003 * h, 2);
  const long side = style_value(0.04 * w, 16), bottom = style_value(0.06 * h, 12);
  // PlayRes equals the frame size, so the style numbers are in frame pixels. The Style values must
  // stay in the order of the Format line above them.
  std::string out = fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Default,Inter,{},&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,{},0,2,{},{},{},1\n"
      "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
      w, h, font, outline, side, side, bottom);
  for (const CaptionCue& cue : cues) {
    // Text is the last field, so commas in the words do no harm. The zero margins leave those of
    // the style in force.
    out += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", ass_time(cue.start_s), ass_time(cue.end_s),
                       escape_ass_text(cue.text));
  }
  return out;
}

std::expected<CaptionPlan, std::string> plan_captions(const std::vector<CutClip>& clips,
                                                      const std::optional<CaptionSource>& caption,
                                                      const std::vector<std::string>& extra_captions,
                                                      double length_s) {
  CaptionPlan plan;
  plan.extra_captions = extra_captions;
  if (!caption) {
    // The clock advances for unnamed clips too, so later names stay on their own pictures. Clips
    // of 2, 3 and 4 s in a cut of 8 s give 0 to 2, 2 to 5 and 5 to 8.
    double t = 0;
    for (const CutClip& clip : clips) {
      const double start = t;
      t += clip.duration_s;
      const double end = std::fmin(t, length_s);
      const std::string_view name = text::trim(clip.asset);
      if (start < end && !name.empty()) plan.cues.push_back({std::string(name), start, end});
    }
    if (plan.cues.empty()) {
      return std::unexpected(std::string(
          "No caption file in this Look and no clip names to burn. Drop an .srt or .vtt onto the Look."));
    }
    plan.from_clip_names = true;
    plan.note =
        "No caption file in this Look; burned clip names from the cut (the same record track as the EDL). Drop "
        "an .srt or .vtt for the words." +
        extra_note(extra_captions);
    return plan;
  }
  auto cues = read_cues(*caption);
  if (!cues) return std::unexpected(std::move(cues.error()));
  if (cues->empty()) {
    return std::unexpected(fmt::format(
        "{} is not a caption file (no timed cues). Zorv will not invent the words. Drop an .srt or .vtt, or leave "
        "it off this Look to burn clip names from the cut.",
        caption->asset));
  }
  // Checked again after fitting: a file can have good cues that all lie beyond the end of the cut,
  // and that gets its own message.
  plan.cues = clamp_cues(std::move(*cues), length_s);
  if (plan.cues.empty()) return std::unexpected(fmt::format("{} has no captions that fit this cut.", caption->asset));
  plan.file = caption->asset;
  plan.note = fmt::format("Burned captions from {}.", caption->asset) + extra_note(extra_captions);
  return plan;
}

}  // namespace zorv::cut
