// The Looks image tools on a 24-megapixel camera-sized JPEG (6000x4000), each beside its
// yardstick in the same run:
//   Grade: the grade pass (apply_op "grade", all four settings) against decoding the JPEG and
//   encoding the result as JPEG 75 alone (goal: the pass at most 25 % of that), with libvips'
//   vips_linear doing a per-channel gain and offset over the same pixels for scale.
//   Composite: a 1500x1000 layer at w 400 % on the photo (computed size 24000x16000, the region on
//   the base resampled with Lanczos3 and drawn over it) against libvips resizing the same layer
//   to 400 % with its Lanczos3 kernel (goal: at most 1.5x), and, for scale, libvips resizing it
//   only to the base's size.
// Inputs are decoded once; every iteration works on a fresh copy made outside the timing.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "bench_root.hpp"
#include "noise_photo.hpp"

#include "looks/looks_tools.hpp"
#include "platform/image_tool.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::image_tool::Picture;

std::string slurp(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) std::abort();
  std::string out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

Picture decode(const std::string& bytes) {
  auto p = zorv::image_tool::decode_picture(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), zorv::image_tool::Loader::Jpeg,
      {zorv::image_tool::kMaxDecodeSide, zorv::image_tool::kMaxDecodePixels, zorv::image_tool::kMaxDecodeBytes});
  if (!p) std::abort();
  return std::move(*p);
}

struct Fixture {
  std::string photo_jpeg;
  Picture photo;
  Picture layer;

  Fixture() {
    const fs::path dir = zorv::bench::bench_root();
    zorv::bench::write_noise_photo(dir / "photo.jpg", "looks_tools_bench", 6000, 4000);
    zorv::bench::write_noise_photo(dir / "layer.jpg", "looks_tools_bench", 1500, 1000);
    photo_jpeg = slurp(dir / "photo.jpg");
    photo = decode(photo_jpeg);
    layer = decode(slurp(dir / "layer.jpg"));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A copy as the decoder hands pictures out: 8-bit RGB with room for a fourth band.
Picture fresh(const Picture& p) {
  Picture out;
  out.width = p.width;
  out.height = p.height;
  out.bands = p.bands;
  out.depth = p.depth;
  out.samples.reserve(p.bands == 3 ? p.samples.size() / 3 * 4 : p.samples.size());
  out.samples.assign(p.samples.begin(), p.samples.end());
  return out;
}

const nlohmann::json kGrade = {{"brightness", 5}, {"contrast", 12}, {"saturation", -20}, {"warmth", 15}};

void BM_Grade_DecodeEncodeAlone(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Picture p = decode(f.photo_jpeg);
    auto bytes = zorv::image_tool::encode_picture(p, zorv::image_tool::EncodeFormat::Jpeg, 75);
    if (!bytes) std::abort();
    benchmark::DoNotOptimize(bytes->data());
  }
}

// Timed by hand around the call alone: the copy it works on is made and freed outside.
void grade_pass(benchmark::State& state, const Picture& source) {
  for (auto _ : state) {
    Picture copy = fresh(source);
    const auto start = std::chrono::steady_clock::now();
    auto graded = zorv::looks_tools::apply_op(std::move(copy), "grade", kGrade);
    const auto stop = std::chrono::steady_clock::now();
    if (!graded || !*graded) std::abort();
    benchmark::DoNotOptimize((*graded)->samples.data());
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

void BM_Grade_Pass(benchmark::State& state) { grade_pass(state, fixture().photo); }

// The same pass on pixels that are RGBA already (a PNG with alpha): graded in place.
void BM_Grade_PassOnRgba(benchmark::State& state) {
  const Picture& photo = fixture().photo;
  Picture rgba;
  rgba.width = photo.width;
  rgba.height = photo.height;
  rgba.bands = 4;
  rgba.samples.resize(std::size_t{rgba.width} * rgba.height * 4);
  for (std::size_t p = 0, n = std::size_t{rgba.width} * rgba.height; p < n; ++p) {
    for (int c = 0; c < 3; ++c) rgba.samples[p * 4 + c] = photo.samples[p * 3 + c];
    rgba.samples[p * 4 + 3] = 255;
  }
  grade_pass(state, rgba);
}

void BM_Grade_VipsLinear(benchmark::State& state) {
  Fixture& f = fixture();
  const double gain[3] = {1.12, 1.12, 1.12};
  const double offset[3] = {-10.0, -8.0, -20.0};
  for (auto _ : state) {
    VipsImage* in = vips_image_new_from_memory(f.photo.samples.data(), f.photo.samples.size(),
                                               static_cast<int>(f.photo.width), static_cast<int>(f.photo.height),
                                               f.photo.bands, VIPS_FORMAT_UCHAR);
    VipsImage* lin = nullptr;
    if (!in || vips_linear(in, &lin, gain, offset, 3, "uchar", TRUE, nullptr) != 0) std::abort();
    std::size_t size = 0;
    void* out = vips_image_write_to_memory(lin, &size);
    if (!out) std::abort();
    benchmark::DoNotOptimize(out);
    g_free(out);
    g_object_unref(lin);
    g_object_unref(in);
  }
}

void BM_Composite_Layer400(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    Picture base = fresh(f.photo);
    std::vector<std::pair<zorv::looks_tools::LayerSpec, Picture>> layers;
    layers.emplace_back(zorv::looks_tools::LayerSpec{"layer.jpg", -10, -10, 400, 80}, fresh(f.layer));
    state.ResumeTiming();
    Picture out = zorv::looks_tools::composite(std::move(base), std::move(layers));
    benchmark::DoNotOptimize(out.samples.data());
    state.PauseTiming();
    out = Picture{};
    state.ResumeTiming();
  }
}

// libvips' Lanczos3 resize of the layer by `scale`, every output pixel computed (the average
// pulls them through without keeping them).
void vips_resize_layer(benchmark::State& state, double scale) {
  Fixture& f = fixture();
  for (auto _ : state) {
    VipsImage* in = vips_image_new_from_memory(f.layer.samples.data(), f.layer.samples.size(),
                                               static_cast<int>(f.layer.width), static_cast<int>(f.layer.height),
                                               f.layer.bands, VIPS_FORMAT_UCHAR);
    VipsImage* big = nullptr;
    if (!in || vips_resize(in, &big, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) std::abort();
    double avg = 0;
    if (vips_avg(big, &avg, nullptr) != 0) std::abort();
    benchmark::DoNotOptimize(avg);
    state.counters["out_MP"] = static_cast<double>(big->Xsize) * big->Ysize / 1e6;
    g_object_unref(big);
    g_object_unref(in);
  }
}

void BM_Composite_VipsResizeLayer400(benchmark::State& state) { vips_resize_layer(state, 16.0); }
void BM_Composite_VipsResizeLayerToBaseSize(benchmark::State& state) { vips_resize_layer(state, 4.0); }

}  // namespace

BENCHMARK(BM_Grade_DecodeEncodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Grade_Pass)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_Grade_PassOnRgba)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_Grade_VipsLinear)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Composite_Layer400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Composite_VipsResizeLayer400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Composite_VipsResizeLayerToBaseSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
