// Text slot and image slot replacement against the work they cannot avoid, timed alternately in
// one run (the "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/template_edits_bench
// ReplaceCopy: replace_copy of 50 changed one-pass slots over one validate_svg of the page and 50
// svg_layer_boxes parses of the same measurement documents (target <= 1.3).
// ReplaceImages: replace_images of 30 slots of 1080 x 1080 taking 1200 x 1200 project images over
// 30 decodes, 30 Lanczos3 resizes and 30 PNG encodings of the same images (target <= 1.3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "bench_root.hpp"
#include "board_render/rasterize.hpp"
#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/image_replace.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/hash.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"
#include "paired.hpp"
#include "platform/image_tool.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;
namespace fs = std::filesystem;
namespace it = zorv::image_tool;

// The blank pack's carried regular face as a render's font set.
const ct::RenderFonts& inter() {
  static const ct::RenderFonts fonts = [] {
    std::vector<std::vector<std::uint8_t>> files;
    const auto carried = zorv::fontdb::blank_pack_font_files();
    files.emplace_back(carried[0].bytes.begin(), carried[0].bytes.end());
    ct::RenderFonts f;
    f.faces = zorv::fontfaces::faces(files[0]);
    f.db = zorv::fontdb::fontdb_exact(files).db;
    return f;
  }();
  return fonts;
}

struct CopyPage {
  std::string svg;
  std::vector<ct::Slot> slots;
  std::map<std::string, std::string> replacements;
};

// 50 slots of one line each at 36 units, every one given new copy of about 30 characters whose
// source bounds are its own ink with room to spare.
const CopyPage& copy_page() {
  static const CopyPage page = [] {
    CopyPage p;
    const std::string family = inter().faces.at(0).families.at(0);
    p.svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6000\" height=\"2500\">\n";
    for (int i = 0; i < 50; ++i) {
      const std::string id = "slot-" + std::to_string(100 + i);
      const float by = 60.0f + 48.0f * static_cast<float>(i);
      p.svg += "<text font-family=\"" + family + "\" font-size=\"36\"><tspan id=\"" + id + "\" x=\"40\" y=\"" +
               ct::svg_num(by) + "\" fill=\"#223344\">Original line " + std::to_string(i) + "</tspan></text>\n";
      ct::Pass pass;
      pass.id = id;
      pass.font_path = "fonts/regular.ttf";
      pass.font_family = family;
      pass.font_size = 36;
      pass.font_style = "normal";
      pass.font_weight = 400;
      pass.anchor_x = 40;
      pass.baseline_y = by;
      pass.max_width = 3000;
      pass.bounds_local = std::array<float, 4>{0, by - 60, 3100, by + 30};
      p.slots.push_back(ct::Slot{id, "Original line " + std::to_string(i), true, {}, {}, {pass}});
      p.replacements[id] = "Replacement copy number " + std::to_string(i) + " fits";
    }
    p.svg += "</svg>\n";
    return p;
  }();
  return page;
}

void ReplaceCopy(benchmark::State& state) {
  const CopyPage& page = copy_page();
  const ct::RenderFonts& fonts = inter();
  auto check = ct::replace_copy(page.svg, page.slots, page.replacements, fonts);
  if (!check) {
    state.SkipWithError(check.error().message().c_str());
    return;
  }
  std::vector<std::string> documents;
  for (const ct::Slot& s : page.slots) documents.push_back(ct::measurement_svg(s.passes[0], page.replacements.at(s.id)));
  static const std::string kIds[] = {"measure"};
  run_paired(
      state,
      [&] {
        return seconds_of([&] { benchmark::DoNotOptimize(ct::replace_copy(page.svg, page.slots, page.replacements, fonts)); });
      },
      [&] {
        return seconds_of([&] {
          benchmark::DoNotOptimize(ct::validate_svg(page.svg));
          for (const std::string& d : documents) {
            benchmark::DoNotOptimize(zorv::board_render::svg_layer_boxes(d, ct::options(fonts).fonts, kIds));
          }
        });
      });
}
BENCHMARK(ReplaceCopy)->Unit(benchmark::kMillisecond);

// A photograph-like picture: smooth gradients under a little noise, so that PNG neither
// compresses it to nothing nor finds nothing to compress.
it::RgbaPixels photo(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  it::RgbaPixels p{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>(state >> 28) - 8;
      std::uint8_t* px = &p.pixels[(std::size_t{y} * w + x) * 4];
      px[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 200 / w) + noise, 0, 255));
      px[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 180 / h) + 40 + noise, 0, 255));
      px[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(128 + 100 * std::sin((x + y + seed) * 0.01)) + noise, 0, 255));
      px[3] = 255;
    }
  }
  return p;
}

void ReplaceImages(benchmark::State& state) {
  zorv::bench::bench_root();
  const fs::path images = zorv::bench::bench_root() / "projects" / "bench" / "images";
  static const auto setup = [&] {
    fs::create_directories(images);
    std::vector<std::string> files;
    for (std::uint32_t i = 0; i < 30; ++i) {
      auto png = it::encode_png(photo(1200, 1200, i));
      if (!png) std::abort();
      files.push_back(*png);
      std::ofstream(images / ("photo-" + std::to_string(i) + ".png"), std::ios::binary) << *png;
    }
    // Slot bitmaps as a template page carries them: flat artwork of the slide's size.
    it::RgbaPixels flat{std::vector<std::uint8_t>(std::size_t{1080} * 1080 * 4, 200), 1080, 1080};
    for (std::size_t a = 3; a < flat.pixels.size(); a += 4) flat.pixels[a] = 255;
    auto slot_png = it::encode_png(flat);
    if (!slot_png) std::abort();
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1080\" height=\"1350\">\n";
    std::map<std::string, std::string> map;
    for (int i = 0; i < 30; ++i) {
      const std::string id = "image-" + std::to_string(100 + i);
      svg += "<image id=\"" + id + "\" width=\"1080\" height=\"1080\" href=\"data:image/png;base64," +
             zorv::hash::base64_encode(*slot_png) + "\"/>\n";
      map[id] = "photo-" + std::to_string(i) + ".png";
    }
    svg += "</svg>\n";
    return std::tuple{svg, map, files};
  }();
  const auto& [svg, map, files] = setup;
  auto check = ct::replace_images(svg, map, "bench");
  if (!check) {
    state.SkipWithError(check.error().message().c_str());
    return;
  }
  run_paired(
      state,
      [&] { return seconds_of([&] { benchmark::DoNotOptimize(ct::replace_images(svg, map, "bench")); }); },
      [&] {
        return seconds_of([&] {
          for (const std::string& f : files) {
            auto picture = ct::decode_bitmap(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
            if (!picture) std::abort();
            const it::RgbaPixels rgba = ct::to_rgba8(*picture);
            auto scaled = it::resize_rgba(rgba.pixels, rgba.width, rgba.height, 1080, 1080, it::ResizeKernel::Lanczos3);
            if (!scaled) std::abort();
            benchmark::DoNotOptimize(it::encode_png(*scaled));
          }
        });
      });
}
BENCHMARK(ReplaceImages)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
