#pragma once
// The layer drawing of looks_tools::composite: a layer resized with the Lanczos3 kernel and drawn
// over the base by straight-alpha source-over. Only the target rows and columns that land on the
// base are computed, each from the source rows and columns within the kernel's reach, so a layer
// whose computed size is far beyond the base costs what the base's size costs.

#include <cstdint>

#include "platform/image_tool.hpp"

namespace zorv::looks_tools::internal {

struct Placement {
  std::uint32_t width = 1;   // the layer's size after the resize, at least 1
  std::uint32_t height = 1;
  std::int64_t left = 0;     // where its top-left corner lands on the base, in base pixels
  std::int64_t top = 0;
  float opacity = 1;         // below 1: every resized alpha byte becomes round(alpha x opacity)
};

// `base` and `layer` are 8-bit RGBA with exactly width x height x 4 samples. Large overlaps are
// drawn by a few threads of its own, joined before it returns.
void draw_resampled(image_tool::Picture& base, const image_tool::Picture& layer, const Placement& place);

}  // namespace zorv::looks_tools::internal
