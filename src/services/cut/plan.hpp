#pragma once
// zorv::cut plan: the cut's timing and conform plan from its sources: the span of every source
// that goes into the cut, one even frame size and one frame rate for every clip, and the total
// length. Pure: no program runs, every value was measured when the sources were built.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cut/intake.hpp"

namespace zorv::cut {

struct CutClip {
  std::string node_id;
  std::string asset;
  std::filesystem::path path;
  double start_s = 0;
  double duration_s = 0;
  bool has_audio = false;  // true only when the probe found an audio stream
};

struct CutPlan {
  std::vector<CutClip> clips;
  double fps = 0;
  double length_s = 0;  // the clips' durations summed in clip order
  std::uint32_t width = 0;   // even, at least 2
  std::uint32_t height = 0;  // even, at least 2
};

// The plan, or the text of the first problem: no source; sources without an end (named); no
// measured frame size; no frame rate in 0.1..480; a size below 2x2 once made even.
[[nodiscard]] std::expected<CutPlan, std::string> build_cut(const std::vector<CutSource>& sources);

}  // namespace zorv::cut
