/*
 * Works out when each source starts and ends and which frame size and rate the whole cut conforms
 * to. Each source first becomes a span, and a source without an end stops the plan. The first
 * source with a full size then sets the frame and the first with an acceptable rate sets the rate;
 * these can be two different clips. Last, spans and sources are joined by index into clips.
 */
#include "cut/plan.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace zorv::cut {

namespace {

// False for NaN, infinity, zero and negatives. An in point of 0 is therefore ignored, which gives
// the same start of 0.
bool usable(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

struct Span {
  double start = 0;
  std::optional<double> end;
};

// Falls back instead of failing. With a duration of 10, in 4 and out 8 give 4 to 8; in 12 and out
// 8 give 0 to 8, since the in point lies past the end; in 4 and out 3 give 4 to 10. An end, when
// set, is greater than the start.
Span time_source(const CutSource& s) {
  Span span;
  if (usable(s.in_s)) span.start = *s.in_s;
  if (usable(s.duration_s)) {
    const double d = *s.duration_s;
    if (d <= span.start) span.start = 0;
    span.end = usable(s.out_s) && *s.out_s <= d && span.start < *s.out_s ? *s.out_s : d;
  } else if (usable(s.out_s) && span.start < *s.out_s) {
    span.end = *s.out_s;
  }
  return span;
}

}  // namespace

std::expected<CutPlan, std::string> build_cut(const std::vector<CutSource>& sources) {
  if (sources.empty()) return std::unexpected(std::string("A cut needs at least one video block; this Look has none."));
  std::vector<Span> spans;
  std::vector<std::string> endless;
  // Runs through every source before refusing, so the message can name all the clips without an
  // end.
  for (const CutSource& s : sources) {
    spans.push_back(time_source(s));
    if (!spans.back().end) endless.push_back(s.asset);
  }
  if (!endless.empty()) {
    return std::unexpected(fmt::format(
        "No measured length for {}, so there is no out point to cut to. Set an out point on the block, or "
        "install ffprobe so the source's own length can be read.",
        name_list(endless)));
  }
  const CutSource* sized = nullptr;
  for (const CutSource& s : sources) {
    if (s.width && s.height && *s.width != 0 && *s.height != 0) {
      sized = &s;
      break;
    }
  }
  if (!sized) {
    return std::unexpected(std::string(
        "No clip in this sequence has a measured frame size, so there is nothing to conform to. Install "
        "ffprobe, or render from a machine that has it."));
  }
  std::optional<double> rate;
  for (const CutSource& s : sources) {
    if (s.fps && std::isfinite(*s.fps) && *s.fps >= 0.1 && *s.fps <= 480) {
      rate = s.fps;
      break;
    }
  }
  if (!rate) {
    return std::unexpected(std::string(
        "No clip in this sequence has a measured frame rate, so there is nothing to conform to. Install "
        "ffprobe, or render from a machine that has it."));
  }
  CutPlan plan;
  // Clearing the lowest bit rounds down to even: 1081 becomes 1080, and 1 becomes 0, which is
  // refused below.
  plan.width = *sized->width & ~std::uint32_t{1};
  plan.height = *sized->height & ~std::uint32_t{1};
  if (plan.width == 0 || plan.height == 0) {
    return std::unexpected(fmt::format(
        "{} is smaller than 2\u00d72 after rounding to an even frame. A cut cannot be that small.", sized->asset));
  }
  plan.fps = *rate;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const CutSource& s = sources[i];
    // The end can be read without a check because a missing one has already returned above.
    CutClip clip{s.node_id, s.asset, s.path, spans[i].start, *spans[i].end - spans[i].start,
                 s.has_audio.value_or(false)};
    plan.length_s += clip.duration_s;
    plan.clips.push_back(std::move(clip));
  }
  return plan;
}

}  // namespace zorv::cut
