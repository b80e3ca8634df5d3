#pragma once
// zorv::edl: an ordered sequence of video clips as a CMX 3600 edit decision list: video only,
// cuts only, non-drop-frame timecode, one event per clip, reel "AX" for every event and each
// clip timed from its own first frame; the clip names in comments relink the events. Pure text:
// no file, no state, any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::edl {

// One clip of the sequence. Times are seconds of the clip's own media.
struct EdlSource {
  std::optional<double> in_s;
  std::optional<double> out_s;
  std::optional<double> duration_s;  // measured length
  std::optional<double> fps;         // measured frame rate
  std::string node_id;
  std::string name;  // the clip's asset name
};

struct EdlEvent {
  std::uint64_t event = 0;  // from 1
  std::string node_id;
  std::string clip_name;
  std::string source_in;
  std::string source_out;
  std::string record_in;
  std::string record_out;
  std::int64_t frames = 0;
  bool operator==(const EdlEvent&) const = default;
};

struct EdlDocument {
  std::string text;
  std::vector<EdlEvent> events;
  double fps = 0;                 // the sequence rate
  std::uint32_t timecode_fps = 0;  // frames per timecode second
};

// The list for `sources` in sequence order, or the text that says why there is none: no source;
// a clip without a usable frame rate or without an end (every such clip named); more than one
// frame rate (all listed); a clip shorter than one frame (the first named).
std::expected<EdlDocument, std::string> build_edl(std::string_view title,
                                                  const std::vector<EdlSource>& sources);

// "a, b, c" for up to three names; "a, b, c and 2 more" for five.
std::string name_list(const std::vector<std::string>& names);

// The timecode of frame `frame` at `base` frames per timecode second: "HH:MM:SS:FF", hours
// modulo 24, a negative frame counted as 0.
std::string timecode(std::int64_t frame, std::uint32_t base);

}  // namespace zorv::edl
