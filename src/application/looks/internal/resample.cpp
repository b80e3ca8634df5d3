/*
 * Resizes a layer and blends it onto a base picture in one pass over the visible rows.
 * draw_resampled clips the placement to the base, has taps_for work out the kernel windows of each
 * axis, and shares the target rows among threads. Each thread runs draw_rows, which filters source
 * rows horizontally into a ring of its own, sums the ring vertically, turns the sums back into
 * bytes and lays each finished line on the base with over. The threads share the job read-only and
 * write separate rows of the base.
 */
#include "looks/internal/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "looks/internal/parallel.hpp"

namespace zorv::looks_tools::internal {

namespace {

using image_tool::Picture;

// The product of sinc(x) and sinc(x / 3), cut to zero from 3 outwards. Zero needs its own case
// because the formula would divide 0 by 0.
double lanczos3(double x) {
  if (x <= -3.0 || x >= 3.0) return 0.0;
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The weights of one axis for the target positions [begin, end) of a resize from `in` to `out`
// samples: position i reads the `count[i]` source samples from `first[i]` with the weights at
// i * stride. Windows and weights as the usual separable resamplers compute them (centre at
// (i + 0.5) x scale, the kernel widened by the scale when shrinking, the window cut at the
// edges and its weights normalised).
struct Taps {
  std::vector<std::int64_t> first;
  std::vector<int> count;
  std::vector<float> weights;
  // Weight slots per position, at least as many as any window holds; draw_rows also takes it as
  // the height of its ring.
  int stride = 0;
};

Taps taps_for(std::uint32_t in, std::uint32_t out, std::int64_t begin, std::int64_t end) {
  // Shrinking 400 samples to 100 gives scale 4, support 12 and stride 25. Enlarging 100 to 400
  // keeps the kernel at its natural width: support 3, stride 7.
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  Taps t;
  t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  const std::size_t n = static_cast<std::size_t>(end - begin);
  t.first.resize(n);
  t.count.resize(n);
  t.weights.assign(n * t.stride, 0.0f);
  std::vector<double> w(t.stride);
  for (std::size_t i = 0; i < n; ++i) {
    const double centre = (static_cast<double>(begin + static_cast<std::int64_t>(i)) + 0.5) * scale;
    // In the 400 to 100 case position 0 has its centre at 2, so the window runs from 0 (cut from
    // -9) to 14 and holds 14 samples.
    const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(centre - support + 0.5));
    const std::int64_t hi = std::min<std::int64_t>(in, static_cast<std::int64_t>(centre + support + 0.5));
    // At least one sample is read whatever the rounding did, and the start is then pulled back so
    // that first + count stays within the source.
    const int count = static_cast<int>(std::clamp<std::int64_t>(hi - lo, 1, t.stride));
    const std::int64_t first = std::min<std::int64_t>(lo, in - count);
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
      w[k] = lanczos3((static_cast<double>(first + k) - centre + 0.5) / filter_scale);
      sum += w[k];
    }
    // Dividing by the sum makes the weights add up to 1, so a window cut at an edge does not
    // darken or brighten the picture.
    for (int k = 0; k < count; ++k) t.weights[i * t.stride + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : w[k]);
    t.first[i] = first;
    t.count[i] = count;
  }
  return t;
}

// One pixel that is not fully opaque is enough to send the whole layer down the premultiplied
// path.
bool has_alpha(const Picture& p) {
  for (std::size_t i = 3; i < p.samples.size(); i += 4) {
    if (p.samples[i] != 255) return true;
  }
  return false;
}

// The kernel has negative lobes, so sums can fall below 0 or exceed 255. The negated test also
// sends a NaN to 0, which a plain cast could not handle.
std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// Straight-alpha source-over of one layer pixel onto one base pixel, in 32-bit floats, results
// truncated.
void over(std::uint8_t* dst, const std::uint8_t* src) {
  const std::uint8_t la = src[3];
  if (la == 0) return;
  if (la == 255) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
    return;
  }
  // The colour is divided by the combined alpha because the pixels are not premultiplied. On a
  // fully transparent base `out` equals `fa`, and the layer's own colour comes back apart from the
  // truncation.
  const float fa = static_cast<float>(la) / 255.0f;
  const float ba = static_cast<float>(dst[3]) / 255.0f;
  const float out = fa + ba - fa * ba;
  if (out == 0.0f) return;
  for (int c = 0; c < 3; ++c) {
    const float v = (static_cast<float>(src[c]) / 255.0f * fa + static_cast<float>(dst[c]) / 255.0f * ba * (1.0f - fa)) /
                    out * 255.0f;
    dst[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
  dst[3] = static_cast<std::uint8_t>(std::clamp(out * 255.0f, 0.0f, 255.0f));
}

// Holds references, so the pictures, placement and taps must outlive every thread that draws with
// it.
struct Job {
  Picture& base;
  const Picture& layer;
  const Placement& place;
  const Taps& across;  // target columns [x0, x1)
  const Taps& down;    // target rows [y0, y1)
  std::int64_t x0, y0;
  bool premultiply;
};

// Target rows [row_begin, row_end) (indexes into job.down). Source rows pass the horizontal
// kernel once each, into a ring as tall as the longest vertical window.
void draw_rows(const Job& job, std::size_t row_begin, std::size_t row_end) {
  const std::size_t cols = job.across.first.size();
  // Window starts and ends never move backwards along the axis, so the first and last columns
  // bound the source columns needed.
  const std::int64_t src_from = job.across.first.front();
  const std::int64_t src_to = job.across.first.back() + job.across.count.back();
  // No window is taller than the stride, so the rows of one window never share a slot under the
  // modulo.
  const std::size_t ring_rows = static_cast<std::size_t>(job.down.stride);
  std::vector<float> ring(ring_rows * cols * 4);
  std::vector<float> source_row(static_cast<std::size_t>(src_to - src_from) * 4);
  std::vector<float> acc(cols * 4);
  std::vector<std::uint8_t> line(cols * 4);
  const std::uint32_t lw = job.layer.width;
  std::int64_t next = -1;  // the next source row not yet in the ring

  auto fill = [&](std::int64_t r) {
    const std::uint8_t* src = job.layer.samples.data() + (static_cast<std::size_t>(r) * lw + src_from) * 4;
    const std::size_t n = source_row.size();
    // Colours are weighted by their alpha before filtering; otherwise the hidden colour of
    // transparent pixels would bleed into visible edges.
    if (job.premultiply) {
      for (std::size_t i = 0; i < n; i += 4) {
        const float a = static_cast<float>(src[i + 3]);
        const float k = a / 255.0f;
        source_row[i] = static_cast<float>(src[i]) * k;
        source_row[i + 1] = static_cast<float>(src[i + 1]) * k;
        source_row[i + 2] = static_cast<float>(src[i + 2]) * k;
        source_row[i + 3] = a;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) source_row[i] = static_cast<float>(src[i]);
    }
    float* out = ring.data() + (static_cast<std::size_t>(r) % ring_rows) * cols * 4;
    const int stride = job.across.stride;
    for (std::size_t c = 0; c < cols; ++c) {
      const float* w = job.across.weights.data() + c * stride;
      const float* s = source_row.data() + static_cast<std::size_t>(job.across.first[c] - src_from) * 4;
      float r0 = 0, g0 = 0, b0 = 0, a0 = 0;
      for (int k = 0; k < job.across.count[c]; ++k) {
        r0 += w[k] * s[k * 4];
        g0 += w[k] * s[k * 4 + 1];
        b0 += w[k] * s[k * 4 + 2];
        a0 += w[k] * s[k * 4 + 3];
      }
      out[c * 4] = r0;
      out[c * 4 + 1] = g0;
      out[c * 4 + 2] = b0;
      out[c * 4 + 3] = a0;
    }
  };

  const float opacity = job.place.opacity;
  for (std::size_t i = row_begin; i < row_end; ++i) {
    const std::int64_t first = job.down.first[i];
    const int count = job.down.count[i];
    // Only rows new to the ring are filtered. With a ring of 7, a window of rows 10 to 16 followed
    // by one of 14 to 20 adds just 17 to 20, and row 17 takes the slot of row 10, which is no
    // longer needed.
    for (std::int64_t r = std::max(next, first); r < first + count; ++r) fill(r);
    next = std::max(next, first + count);
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = job.down.weights.data() + i * job.down.stride;
    for (int k = 0; k < count; ++k) {
      const float* row = ring.data() + (static_cast<std::size_t>(first + k) % ring_rows) * cols * 4;
      const float wk = w[k];
      for (std::size_t j = 0; j < cols * 4; ++j) acc[j] += wk * row[j];
    }
    for (std::size_t c = 0; c < cols; ++c) {
      const float* p = acc.data() + c * 4;
      std::uint8_t* o = line.data() + c * 4;
      if (job.premultiply) {
        // Undoes the premultiplication with the unrounded alpha, which keeps more precision than
        // the stored byte. Zero alpha gives black instead of a division by zero.
        const float a = std::clamp(p[3], 0.0f, 255.0f);
        o[3] = to_byte(a);
        const float k = a > 0.0f ? 255.0f / a : 0.0f;
        o[0] = to_byte(p[0] * k);
        o[1] = to_byte(p[1] * k);
        o[2] = to_byte(p[2] * k);
      } else {
        o[0] = to_byte(p[0]);
        o[1] = to_byte(p[1]);
        o[2] = to_byte(p[2]);
        o[3] = to_byte(p[3]);
      }
      // Applied after the colours are restored, so it changes alpha alone: 255 at opacity 0.5
      // becomes 128.
      if (opacity < 1.0f) {
        o[3] = static_cast<std::uint8_t>(std::clamp(std::round(static_cast<float>(o[3]) * opacity), 0.0f, 255.0f));
      }
    }
    // Index i counts from the first visible row: with top -5, y0 is 5 and i = 0 lands on base row
    // 0.
    const std::size_t y = static_cast<std::size_t>(job.place.top + job.y0 + static_cast<std::int64_t>(i));
    std::uint8_t* dst =
        job.base.samples.data() + (y * job.base.width + static_cast<std::size_t>(job.place.left + job.x0)) * 4;
    for (std::size_t c = 0; c < cols; ++c) over(dst + c * 4, line.data() + c * 4);
  }
}

}  // namespace

void draw_resampled(Picture& base, const Picture& layer, const Placement& place) {
  const auto W = static_cast<std::int64_t>(base.width);
  const auto H = static_cast<std::int64_t>(base.height);
  const auto tw = static_cast<std::int64_t>(place.width);
  const auto th = static_cast<std::int64_t>(place.height);
  if (layer.width == 0 || layer.height == 0 || tw == 0 || th == 0) return;
  // The target columns and rows that land on the base; left and top may be anywhere in i64.
  auto span = [](std::int64_t at, std::int64_t size, std::int64_t limit) {
    // At -30 with size 100 and limit 50 the visible part is [30, 80). Positions wholly outside
    // leave first, which also keeps the negation and subtraction below from overflowing on extreme
    // values.
    if (at <= -size || at >= limit) return std::pair<std::int64_t, std::int64_t>{0, 0};
    return std::pair<std::int64_t, std::int64_t>{at >= 0 ? 0 : -at, std::min(size, limit - at)};
  };
  const auto [x0, x1] = span(place.left, tw, W);
  const auto [y0, y1] = span(place.top, th, H);
  if (x0 >= x1 || y0 >= y1) return;
  const Taps across = taps_for(layer.width, place.width, x0, x1);
  const Taps down = taps_for(layer.height, place.height, y0, y1);
  const Job job{base, layer, place, across, down, x0, y0, has_alpha(layer)};

  const std::size_t rows = static_cast<std::size_t>(y1 - y0);
  const std::size_t cols = static_cast<std::size_t>(x1 - x0);
  // A thread gets at least about 2^18 pixels: at 1024 columns that is 256 rows, so 1000 rows use
  // at most 3 threads. The outer max covers lines wider than 2^18, where the division gives 0.
  split_among_threads(rows, std::max<std::size_t>(1, (std::size_t{1} << 18) / cols),
                      [&](std::size_t begin, std::size_t end) { draw_rows(job, begin, end); });
}

}  // namespace zorv::looks_tools::internal
