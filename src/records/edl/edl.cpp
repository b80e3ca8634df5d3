/*
 * Turns an ordered list of clips into CMX 3600 text and a matching list of events. Clips are first
 * trimmed to a start and an optional end in seconds, and the checks for rates, ends and one shared
 * rate then run over the whole list, so a refusal covers all clips at once. Only after that are
 * seconds turned into frames, while a running record frame lays the events end to end. The order
 * matters: later stages dereference the rate and the end that the earlier checks have shown to be
 * present.
 */
#include "edl/edl.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace zorv::edl {

namespace {

// Halves away from zero, as std::round does.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// The shortest decimal text that reads back as `v` (25, 29.97, 23.976).
std::string shortest(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // A failed conversion gives an empty string, because both ends of the range are then `buf`.
  return std::string(buf, ec == std::errc() ? end : buf);
}

bool usable_rate(const std::optional<double>& fps) {
  // Both bounds are allowed. A rate near 0.1 rounds to a base of 0, which build_edl raises to 1.
  return fps && std::isfinite(*fps) && *fps >= 0.1 && *fps <= 480;
}

bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

std::int64_t frame_at(double seconds, double rate) {
  if (!std::isfinite(seconds) || !(seconds > 0)) return 0;
  // Rounds to the nearest frame, halves up: 1.5 s at 25 fps is 37.5 and becomes frame 38.
  return static_cast<std::int64_t>(std::round(seconds * rate));
}

// A clip's used part in seconds. `end` stays empty when there is neither a measured length nor an
// out point after the start; build_edl refuses such a clip.
struct Span {
  double start = 0;
  std::optional<double> end;
};

Span trim(const EdlSource& s) {
  Span span;
  span.start = positive(s.in_s) ? *s.in_s : 0;
  if (positive(s.duration_s)) {
    const double d = *s.duration_s;
    // An in point at or past the measured end is dropped, not clamped: in 12 on a 10 s clip starts
    // at 0.
    if (span.start >= d) span.start = 0;
    // An out point counts only when it lies after the start and within the length. With in 4 and
    // length 10, an out of 8 gives 4 to 8, while an out of 12 or 3 gives 4 to 10.
    span.end = positive(s.out_s) && *s.out_s <= d && *s.out_s > span.start ? *s.out_s : d;
  } else if (positive(s.out_s) && *s.out_s > span.start) {
    span.end = *s.out_s;
  }
  return span;
}

std::string title_text(std::string_view title) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < title.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(title, pos);
    if (text::is_white_space(cp)) {
      // A space is owed only once there is text before it and is paid only when more text follows,
      // so leading and trailing white space vanish and inner runs, line breaks included, become
      // one space. The title therefore stays on its single TITLE line.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(title.substr(start, pos - start));
  }
  // Cutting after the collapse keeps runs of spaces from using up the limit of 70.
  out = std::string(text::cut_to_chars(out, 70));
  return out.empty() ? "UNTITLED" : out;
}

// Pads by bytes and never shortens: a longer text comes back whole.
std::string padded(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::string timecode(std::int64_t frame, std::uint32_t base) {
  const std::uint64_t f = frame < 0 ? 0 : static_cast<std::uint64_t>(frame);
  // A base of 0 counts as 1, which keeps the divisions below defined. At base 25, frame 90061 is
  // 3602 seconds and 11 frames, "01:00:02:11".
  const std::uint64_t t = base == 0 ? 1 : base;
  const std::uint64_t secs = f / t;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu:%02llu",
                static_cast<unsigned long long>((secs / 3600) % 24),
                static_cast<unsigned long long>((secs / 60) % 60),
                static_cast<unsigned long long>(secs % 60), static_cast<unsigned long long>(f % t));
  return buf;
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  const std::size_t shown = names.size() <= 3 ? names.size() : 3;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > 3) out += " and " + std::to_string(names.size() - 3) + " more";
  return out;
}

std::expected<EdlDocument, std::string> build_edl(std::string_view title,
                                                  const std::vector<EdlSource>& sources) {
  if (sources.empty())
    return std::unexpected("An EDL needs at least one video block; this selection has none.");

  // Runs parallel to `sources`: the same index means the same clip in both.
  std::vector<Span> spans;
  spans.reserve(sources.size());
  for (const EdlSource& s : sources) spans.push_back(trim(s));

  std::vector<std::string> unmeasured;
  for (const EdlSource& s : sources)
    if (!usable_rate(s.fps)) unmeasured.push_back(s.name);
  if (!unmeasured.empty())
    return std::unexpected(
        "No frame rate was measured for " + name_list(unmeasured) +
        ". An EDL is nothing but frame numbers, and Zorv will not print frames on a grid it never "
        "measured. Install ffprobe, or export from a machine that has it.");

  std::vector<std::string> endless;
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (!spans[i].end) endless.push_back(sources[i].name);
  if (!endless.empty())
    return std::unexpected("No measured length for " + name_list(endless) +
                           ", so there is no out frame to write. Set an out point on the block, "
                           "or install ffprobe so the source's own length can be read.");

  std::vector<double> rates;
  for (const EdlSource& s : sources) {
    // Rates are compared after rounding to three decimals, so 24000/1001 and 23.976 count as one
    // rate.
    const double r = round3(*s.fps);
    if (std::find(rates.begin(), rates.end(), r) == rates.end()) rates.push_back(r);
  }
  if (rates.size() > 1) {
    std::string listed;
    for (std::size_t i = 0; i < rates.size(); ++i) listed += (i ? ", " : "") + shortest(rates[i]);
    return std::unexpected("Mixed frame rates in one sequence (" + listed +
                           " fps). A CMX 3600 EDL carries a single timebase and no per-event rate, "
                           "so one of these would be conformed at the other's rate and run long. "
                           "Export one EDL per rate.");
  }

  EdlDocument doc;
  // The rounded rate, not the measured one, is what all frame numbers below are computed with.
  doc.fps = rates.front();
  const double base = std::round(doc.fps);
  // Timecode counts whole frames per second: 29.97 fps is counted at 30.
  doc.timecode_fps = base < 2 ? 1 : static_cast<std::uint32_t>(base);

  const std::string rate_text = shortest(doc.fps);
  doc.text = "TITLE: " + title_text(title) + "\n";
  doc.text += "FCM: NON-DROP FRAME\n";
  doc.text += "* GENERATED BY ZORV - CMX 3600, VIDEO ONLY, ALL CUTS.\n";
  doc.text += "* SEQUENCE RATE " + rate_text + " FPS, COUNTED AT " +
              std::to_string(doc.timecode_fps) + " FRAMES PER TIMECODE SECOND.\n";
  doc.text += "* NO REEL NAMES AND NO SOURCE TIMECODE: EACH CLIP IS TIMED FROM ITS OWN\n";
  doc.text += "* FIRST FRAME AT 00:00:00:00. RELINK BY FILE NAME.\n";

  // The next free frame in the sequence. It starts at 0, and each event's record out is the next
  // event's record in.
  std::int64_t record = 0;
  doc.events.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Each end is rounded on its own and the length is the difference: 1 s to 2.5 s at 25 fps is
    // frames 25 to 63, 38 frames. The out frame is the first one not used.
    const std::int64_t in = frame_at(spans[i].start, doc.fps);
    const std::int64_t out = frame_at(*spans[i].end, doc.fps);
    // A clip can have a positive length in seconds and still fail here: 0 to 0.01 s at 25 fps
    // rounds to 0 on both ends.
    if (out <= in)
      return std::unexpected(sources[i].name + " resolves to less than one frame at " + rate_text +
                             " fps. An EDL event cannot be zero frames long. Widen that block's "
                             "trim.");
    EdlEvent ev;
    ev.event = doc.events.size() + 1;
    ev.node_id = sources[i].node_id;
    ev.clip_name = sources[i].name;
    ev.frames = out - in;
    ev.source_in = timecode(in, doc.timecode_fps);
    ev.source_out = timecode(out, doc.timecode_fps);
    ev.record_in = timecode(record, doc.timecode_fps);
    ev.record_out = timecode(record + ev.frames, doc.timecode_fps);
    record += ev.frames;

    std::string number = std::to_string(ev.event);
    // Pads event numbers to three digits, 7 to "007"; numbers from 1000 on simply grow wider.
    if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
    doc.text += number + "  " + padded("AX", 8) + " " + padded("V", 4) + "  " + padded("C", 8) +
                " " + ev.source_in + " " + ev.source_out + " " + ev.record_in + " " +
                ev.record_out + "\n";
    doc.text += "* FROM CLIP NAME: " + ev.clip_name + "\n";
    // The move comes last because the text lines above still read from `ev`.
    doc.events.push_back(std::move(ev));
  }
  return doc;
}

}  // namespace zorv::edl
