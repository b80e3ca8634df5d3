// The image slots of a large template page against the image work they cannot avoid, timed
// alternately in one run (the "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/image_slots_bench
// The page embeds 200 RGB PNG photos of about 80 KB each (about 100 KiB of Base64 each, a page of
// 20.5 MiB); it is installed as a pack in the data root. ImageSlots measures image_slots of that page (the
// manifest loaded, the page read, parsed and checked, every bitmap decoded, judged and made into a
// thumbnail) over decoding the 200 bitmaps (decode_bitmap from the bytes in memory), making them
// RGBA for the resizer, 200 thumbnail resizes and 200 PNG encodings. Target: ratio <= 1.3.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/pack_store.hpp"
#include "core/hash.hpp"
#include "paired.hpp"
#include "platform/image_tool.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;
namespace it = zorv::image_tool;

constexpr int kImages = 200;
constexpr std::uint32_t kWidth = 196;
constexpr std::uint32_t kHeight = 147;

// A photo-like picture: smooth gradients with a little per-pixel noise, which PNG compresses to
// about 80 KB at this size.
std::string photo_png(int seed) {
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  it::RgbaPixels px;
  px.width = kWidth;
  px.height = kHeight;
  px.pixels.resize(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &px.pixels[(std::size_t{y} * kWidth + x) * 4];
      const std::uint32_t n = rng();
      p[0] = static_cast<std::uint8_t>((x * 255 / kWidth + seed * 13 + (n & 7)) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / kHeight + ((n >> 3) & 7)) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) / 3 + ((n >> 6) & 7)) & 0xFF);
      p[3] = 255;
    }
  }
  // Stored as RGB, as photos are.
  it::Picture rgb;
  rgb.width = kWidth;
  rgb.height = kHeight;
  rgb.bands = 3;
  rgb.samples.reserve(std::size_t{kWidth} * kHeight * 3);
  for (std::size_t i = 0; i < px.pixels.size(); i += 4) {
    rgb.samples.insert(rgb.samples.end(), px.pixels.begin() + i, px.pixels.begin() + i + 3);
  }
  auto png = it::encode_picture(rgb, it::EncodeFormat::Png, 90);
  if (!png) std::abort();
  return *png;
}

struct Page {
  std::vector<std::string> pngs;
  std::size_t svg_bytes = 0;
};

const Page& page() {
  static const Page built = [] {
    Page p;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "viewBox=\"0 0 810 1012.5\">\n";
    for (int i = 0; i < kImages; ++i) {
      p.pngs.push_back(photo_png(i));
      svg += "<g id=\"layer-" + std::to_string(i) + "\" transform=\"translate(" + std::to_string(i % 10 * 80) +
             " " + std::to_string(i / 10 * 50) + ")\"><image id=\"photo-" + std::to_string(i) +
             "\" width=\"80\" height=\"60\" href=\"data:image/png;base64," + zorv::hash::base64_encode(p.pngs.back()) +
             "\"/></g>\n";
    }
    svg += "</svg>\n";
    p.svg_bytes = svg.size();

    const std::filesystem::path pack = ct::root() / "bench-pack";
    std::filesystem::create_directories(pack / "pages");
    std::ofstream(pack / "pages" / "photos.svg", std::ios::binary) << svg;
    const nlohmann::ordered_json slice = {
        {"index", 0}, {"view_box", {0, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}};
    const nlohmann::ordered_json manifest = {
        {"schema_version", 1},
        {"pack_id", "bench-pack"},
        {"name", "Bench"},
        {"source_page_count", 1},
        {"fonts", nlohmann::ordered_json::array()},
        {"pages",
         {{{"source_page", 1},
           {"id", "photos"},
           {"svg", "pages/photos.svg"},
           {"view_box", {0, 0, 810, 1012.5}},
           {"text_slots", nlohmann::ordered_json::array()},
           {"slices", {slice}}}}},
        {"verification",
         {{"status", "verified"},
          {"checked_pages", {{{"page", 1}, {"svg_sha256", zorv::hash::sha256_hex(svg)}, {"passed", true}}}},
          {"compilation_errors", nlohmann::ordered_json::array()}}}};
    std::ofstream(pack / "manifest.json", std::ios::binary) << manifest.dump(2);
    return p;
  }();
  return built;
}

void ImageSlots(benchmark::State& state) {
  zorv::bench::bench_root();
  const Page& p = page();
  std::size_t png_bytes = 0;
  for (const std::string& png : p.pngs) png_bytes += png.size();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto slots = ct::image_slots("bench-pack", "photos");
          if (!slots || slots->size() != kImages) state.SkipWithError("image_slots failed");
          benchmark::DoNotOptimize(slots);
        });
      },
      [&] {
        return seconds_of([&] {
          for (const std::string& png : p.pngs) {
            auto picture = ct::decode_bitmap(
                std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
            if (!picture) state.SkipWithError("decode failed");
            const it::RgbaPixels rgba = ct::to_rgba8(*picture);
            const ct::ThumbnailSize size = ct::thumbnail_size(rgba.width, rgba.height);
            auto thumb = it::resize_rgba(rgba.pixels, rgba.width, rgba.height, size.width, size.height,
                                         it::ResizeKernel::Triangle);
            if (!thumb) state.SkipWithError("resize failed");
            auto encoded = it::encode_png(*thumb);
            if (!encoded) state.SkipWithError("encode failed");
            benchmark::DoNotOptimize(encoded);
          }
        });
      });
  state.counters["page_MiB"] = static_cast<double>(p.svg_bytes) / (1024.0 * 1024.0);
  state.counters["png_KB"] = static_cast<double>(png_bytes) / kImages / 1000.0;
}
BENCHMARK(ImageSlots)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
