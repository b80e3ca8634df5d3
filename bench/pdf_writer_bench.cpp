// A 30-page PDF of 1920 x 1080 page rasters at JPEG quality 90, beside encoding the same 30 JPEGs
// alone: the writer's own cost is what lies between. Each page is encoded as it is added, so the
// writer holds encoded pages only; peak_MB is the rise of resident memory during one document.
// Run: build/release/pdf_writer_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "peak_memory.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/raster.hpp"

namespace {

using zorv::bench::PeakMemory;
using zorv::board_render::PdfPage;
using zorv::board_render::PdfWriter;
using zorv::board_render::Raster;

constexpr int kPages = 30;
constexpr std::uint8_t kQuality = 90;
constexpr zorv::board_render::Rgb kBackground = {244, 244, 245};

// A page with soft gradients, hard-edged blocks and fine texture, like a rendered board item;
// a band at the top is transparent so the background shows.
const Raster& page_raster() {
  static const Raster r = [] {
    Raster out;
    out.width = 1920;
    out.height = 1080;
    out.pixels.resize(std::size_t{1920} * 1080 * 4);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < 1080; ++y) {
      for (std::uint32_t x = 0; x < 1920; ++x) {
        seed = seed * 1664525u + 1013904223u;
        std::uint8_t* p = &out.pixels[(std::size_t{y} * 1920 + x) * 4];
        if (y < 60) continue;  // transparent
        const int noise = static_cast<int>(seed >> 27) - 16;
        const bool block = ((x / 240) + (y / 180)) % 3 == 0;
        p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / 1920) + noise, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp((block ? 200 : static_cast<int>(y * 255 / 1080)) + noise, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp((block ? 40 : 160) + noise, 0, 255));
        p[3] = 255;
      }
    }
    return out;
  }();
  return r;
}

void BM_Jpeg30Alone(benchmark::State& state) {
  const Raster& r = page_raster();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (int i = 0; i < kPages; ++i) bytes += r.to_jpeg(kQuality, kBackground).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["out_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_Pdf30OneAtATime(benchmark::State& state) {
  const Raster& r = page_raster();
  std::size_t bytes = 0;
  for (auto _ : state) {
    PdfWriter writer;
    for (int i = 0; i < kPages; ++i) writer.add_page(r, 960, 540, kQuality);
    const std::string pdf = writer.finish();
    bytes = pdf.size();
    benchmark::DoNotOptimize(pdf.data());
  }
  state.counters["out_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Apart from the timed runs: resetting the peak mark trims the heap, and the page faults that
// follow would be counted as the writer's time.
void BM_Pdf30PeakMemory(benchmark::State& state) {
  const Raster& r = page_raster();
  double peak = 0;
  for (auto _ : state) {
    PeakMemory mem;
    PdfWriter writer;
    for (int i = 0; i < kPages; ++i) writer.add_page(r, 960, 540, kQuality);
    const std::string pdf = writer.finish();
    benchmark::DoNotOptimize(pdf.data());
    peak = std::max(peak, mem.rise_mb());
  }
  state.counters["peak_MB"] = peak;
  state.counters["raster_MB"] = static_cast<double>(r.pixels.size()) / (1024.0 * 1024.0);
}

void BM_Pdf30List(benchmark::State& state) {
  const Raster& r = page_raster();
  const std::vector<PdfPage> pages(kPages, PdfPage{&r, 960, 540});
  for (auto _ : state) {
    const std::string pdf = zorv::board_render::write_pdf(pages, kQuality);
    benchmark::DoNotOptimize(pdf.data());
  }
}

BENCHMARK(BM_Jpeg30Alone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pdf30OneAtATime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pdf30List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pdf30PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
