// A node screenshot: one photo node (a 5 MB JPEG embedded as a data URI, as the board SVG does)
// rasterised at scale 2 and encoded as PNG and as JPEG 85, against bare librsvg drawing the same
// SVG text on a cairo surface and writing cairo's PNG, and against the rsvg-convert program and
// resvg (npm @resvg/resvg-js). The cold first call (the shared font database loaded) is timed
// once, before the warm cases.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include "noise_photo.hpp"

#include "board_render/rasterize.hpp"
#include "core/hash.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::board_render::Rgb;

struct Fixture {
  fs::path dir;
  fs::path svg_file;
  std::string svg;
  std::size_t photo_bytes = 0;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zorv-screenshot-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const fs::path photo = dir / "photo.jpg";
    zorv::bench::write_noise_photo(photo, "screenshot_bench", 3200, 2700);  // about 5 MB
    std::ifstream in(photo, std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(in)), {});
    photo_bytes = jpeg.size();
    svg = "<svg xmlns='http://www.w3.org/2000/svg' width='396' height='296' viewBox='0 0 396 296'>"
          "<rect width='396' height='296' fill='#f4f4f5'/>"
          "<image x='48' y='48' width='300' height='200' preserveAspectRatio='xMidYMid slice' href='data:image/jpeg;base64," +
          zorv::hash::base64_encode(jpeg) + "'/><text x='48' y='40' font-size='14'>photo.jpg</text></svg>";
    svg_file = dir / "node.svg";
    std::ofstream(svg_file, std::ios::binary) << svg;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Screenshot_Png(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto raster = zorv::board_render::rasterize_svg(f.svg, Rgb{244, 244, 245}, 2.0f);
    benchmark::DoNotOptimize(raster.to_png());
  }
}
BENCHMARK(BM_Screenshot_Png)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Screenshot_Jpeg85(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto raster = zorv::board_render::rasterize_svg(f.svg, Rgb{244, 244, 245}, 2.0f);
    benchmark::DoNotOptimize(raster.to_jpeg(85, {244, 244, 245}));
  }
}
BENCHMARK(BM_Screenshot_Jpeg85)->Unit(benchmark::kMillisecond)->UseRealTime();

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The yardstick: librsvg and cairo alone, the same text, scale and background, cairo's PNG.
void BM_BareLibrsvg_Png(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    GError* err = nullptr;
    RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(f.svg.data()), f.svg.size(), &err);
    if (!h) std::abort();
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 792, 592);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 244 / 255.0, 244 / 255.0, 245 / 255.0);
    cairo_paint(cr);
    cairo_scale(cr, 2, 2);
    const RsvgRectangle viewport{0, 0, 396, 296};
    rsvg_handle_render_document(h, cr, &viewport, &err);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(s, append, &png);
    benchmark::DoNotOptimize(png);
    cairo_surface_destroy(s);
    g_object_unref(h);
  }
}
BENCHMARK(BM_BareLibrsvg_Png)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RsvgConvert_Png(benchmark::State& state) {
  auto& f = fixture();
  const std::string cmd = "rsvg-convert -z 2 -b '#f4f4f5' -f png -o '" + (f.dir / "out.png").string() + "' '" +
                          f.svg_file.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("rsvg-convert failed");
  }
}
BENCHMARK(BM_RsvgConvert_Png)->Unit(benchmark::kMillisecond)->UseRealTime();

// resvg through npm @resvg/resvg-js, one node process per picture as rsvg-convert; the test
// peers' modules (tests/peers, npm ci) beside this file's source folder.
void BM_ResvgJs_Png(benchmark::State& state) {
  auto& f = fixture();
  const fs::path peers = fs::path(__FILE__).parent_path().parent_path() / "tests" / "peers";
  if (!fs::exists(peers / "node_modules" / "@resvg" / "resvg-js")) {
    state.SkipWithError("npm @resvg/resvg-js is not installed in tests/peers");
    return;
  }
  const std::string script =
      "const fs=require('fs');const {Resvg}=require('@resvg/resvg-js');"
      "fs.writeFileSync(process.argv[2],new Resvg(fs.readFileSync(process.argv[1]),"
      "{fitTo:{mode:'zoom',value:2},background:'#f4f4f5'}).render().asPng());";
  const std::string cmd = "NODE_PATH='" + (peers / "node_modules").string() + "' node -e \"" + script + "\" '" +
                          f.svg_file.string() + "' '" + (f.dir / "resvg.png").string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("resvg-js failed");
  }
}
BENCHMARK(BM_ResvgJs_Png)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto& f = fixture();
  // The cold first call: the shared font database is made here.
  const auto start = std::chrono::steady_clock::now();
  auto raster = zorv::board_render::rasterize_svg(f.svg, Rgb{244, 244, 245}, 2.0f);
  const auto png = raster.to_png();
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("cold first screenshot (PNG, font database made): %.1f ms; photo %zu bytes, raster %ux%u\n", ms,
              f.photo_bytes, raster.width, raster.height);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
