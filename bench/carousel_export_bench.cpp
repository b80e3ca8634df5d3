// export_carousel of a 30-frame deck of 1080 x 1440 JPEG photos against its unavoidable work done
// directly, each pair timed alternately in one run (the "ratio" counter):
//   ExportPng: the PNG export over decoding the same 30 files and Raster::to_png of each,
//     target <= 1.2 (the handler adds the deck read, the file opens and the durable writes);
//   ExportPdf: the PDF export over decoding the same 30 files and PdfWriter::add_page of each,
//     target <= 1.2.
// ExportPngPeakMemory: the rise of resident memory during one PNG export over that of holding one
// 1080 x 1440 raster while decoding one more photo ("ratio", target <= 1.5): frames are decoded,
// written and let go one at a time. glibc raises its mmap threshold after the first large free,
// so later frame buffers come from the heap, which keeps freed pages resident: run it also with
// MALLOC_MMAP_THRESHOLD_=131072 to see the export's own footprint apart from that retention.
// Run: ZORV_JOBS=4 scripts/build release && build/release/carousel_export_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/raster.hpp"
#include "carousel/records.hpp"
#include "carousel/store.hpp"
#include "looks/carousel_export.hpp"
#include "paired.hpp"
#include "peak_memory.hpp"
#include "store/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using board_render::Raster;
using bench::run_paired;
using bench::seconds_of;

constexpr const char* kProject = "p1";
constexpr int kFrames = 30;
constexpr std::uint32_t kWidth = 1080;
constexpr std::uint32_t kHeight = 1440;
constexpr board_render::Rgb kBackground = {0xF5, 0xF4, 0xF4};

std::string name_of(int k) { return "frame-" + std::to_string(k) + ".jpg"; }

// Gradients under fine noise, so the files and their PNG forms are as large as a photo's.
std::string photo_jpeg(int k) {
  Raster r;
  r.width = kWidth;
  r.height = kHeight;
  r.pixels.resize(std::size_t{kWidth} * kHeight * 4);
  std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(k + 1);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      std::uint8_t* p = &r.pixels[(std::size_t{y} * kWidth + x) * 4];
      const int n = static_cast<int>(seed >> 27) - 16;
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / kWidth) + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / kHeight) + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(128 + static_cast<int>((x ^ y) & 63) + n, 0, 255));
      p[3] = 255;
    }
  }
  return r.to_jpeg(90, kBackground);
}

const fs::path& images() {
  static const fs::path dir = [] {
    const fs::path project = bench::make_bench_project(kProject, "Bench carousel");
    carousel::Carousel deck;
    deck.id = "d1";
    deck.title = "Bench carousel";
    deck.aspect = "3:4";
    deck.created_at = deck.updated_at = "2026-03-01T09:30:12.345678+00:00";
    for (int k = 0; k < kFrames; ++k) {
      const std::string bytes = photo_jpeg(k);
      if (!fsutil::write_atomic(project / "images" / name_of(k), bytes)) std::abort();
      carousel::CarouselSlide s;
      s.id = "s" + std::to_string(k);
      s.order = static_cast<std::uint32_t>(k);
      s.asset_filename = name_of(k);
      deck.slides.push_back(std::move(s));
    }
    const std::lock_guard<std::mutex> held(carousel::write_lock());
    carousel::save(kProject, {deck});
    return project / "images";
  }();
  return dir;
}

Raster decode(const fs::path& file) {
  const std::string bytes = fsutil::read_file_bytes(file).value();
  return board_render::raster_from_image_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                               kBackground);
}

// One export, its output folder removed afterwards, outside the timed part.
double export_once(const char* format) {
  nlohmann::json result;
  const double s = seconds_of([&] {
    result = looks::h_export_carousel({{"fileId", kProject}, {"carousel_id", "d1"}, {"format", format}});
  });
  if (!result["skipped"].empty()) std::abort();
  const fs::path dir = std::string(format) == "png" ? fs::path(result["dir"].get<std::string>())
                                                    : fs::path(result["path"].get<std::string>()).parent_path();
  fs::remove_all(dir);
  return s;
}

void BM_ExportPng(benchmark::State& state) {
  const fs::path& dir = images();
  run_paired(
      state, [] { return export_once("png"); },
      [&] {
        return seconds_of([&] {
          for (int k = 0; k < kFrames; ++k) benchmark::DoNotOptimize(decode(dir / name_of(k)).to_png().data());
        });
      });
}
BENCHMARK(BM_ExportPng)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_ExportPdf(benchmark::State& state) {
  const fs::path& dir = images();
  run_paired(
      state, [] { return export_once("pdf"); },
      [&] {
        return seconds_of([&] {
          board_render::PdfWriter pdf;
          for (int k = 0; k < kFrames; ++k) {
            const Raster r = decode(dir / name_of(k));
            pdf.add_page(r, static_cast<float>(r.width), static_cast<float>(r.height), 90);
          }
          benchmark::DoNotOptimize(pdf.pages());
        });
      });
}
BENCHMARK(BM_ExportPdf)->Unit(benchmark::kMillisecond)->Iterations(6);

// Apart from the timed runs: resetting the peak mark trims the heap. One export and one decode
// run first, so that what the process sets up once (the decoder's threads and buffers) is in the
// baseline of both measurements.
void BM_ExportPngPeakMemory(benchmark::State& state) {
  const fs::path& dir = images();
  (void)export_once("png");
  benchmark::DoNotOptimize(decode(dir / name_of(0)).pixels.data());
  double peak = 0;
  double reference = 0;
  for (auto _ : state) {
    {
      bench::PeakMemory mem;
      (void)export_once("png");
      peak = std::max(peak, mem.rise_mb());
    }
    {
      bench::PeakMemory mem;
      Raster held;
      held.width = kWidth;
      held.height = kHeight;
      held.pixels.assign(std::size_t{kWidth} * kHeight * 4, 7);
      const Raster decoded = decode(dir / name_of(0));
      benchmark::DoNotOptimize(held.pixels.data());
      benchmark::DoNotOptimize(decoded.pixels.data());
      reference = std::max(reference, mem.rise_mb());
    }
  }
  state.counters["peak_MB"] = peak;
  state.counters["reference_MB"] = reference;
  state.counters["ratio"] = peak / reference;
}
BENCHMARK(BM_ExportPngPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
