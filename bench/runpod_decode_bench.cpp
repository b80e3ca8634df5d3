// The inline images of a completed RunPod job: four 6 MB data-URL items turned into outputs by
// runpod_outputs, beside hash::base64_decode of the same payloads and OpenSSL's EVP_DecodeBlock.
// Release build only:
//   ZORV_JOBS=2 scripts/build release
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432 \
//     build/release/runpod_decode_bench --benchmark_repetitions=5 \
//     --benchmark_report_aggregates_only=true
// The ratio that matters (medians of one run): RunPodOutputs / Base64Decode <= 1.1, so finding
// the payload and checking the image cost little and the text is never copied.
// A job holds its four images at once, 18 MB that glibc by default gives back to the system at
// the end of each iteration and takes fresh (page faults) at the next; Base64Decode drops each
// result before the next and reuses warm memory. The tunables above keep the heap for every
// variant alike; without them compare RunPodOutputs with Base64DecodeKept, which holds its
// results as a job does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "comfy/runpod_render.hpp"
#include "core/hash.hpp"

namespace {

using Json = nlohmann::json;

constexpr int kItems = 4;
constexpr std::size_t kImageBytes = 6'000'000 / 4 * 3;  // 6 MB of Base64 each

// A PNG signature and header chunk, then random bytes: what a large render looks like to the
// decoder and to the image check.
std::string png_like(std::uint32_t seed) {
  static const unsigned char head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                       'I',  'H', 'D', 'R', 0,    0,    4,    0,    0, 0, 4, 0,
                                       8,    2,   0,   0,   0,    0x9a, 0x82, 0x3c, 0x5e};
  std::string bytes(reinterpret_cast<const char*>(head), sizeof head);
  std::mt19937 rng(seed);
  bytes.reserve(kImageBytes);
  while (bytes.size() < kImageBytes) bytes.push_back(static_cast<char>(rng()));
  return bytes;
}

const Json& output() {
  static const Json out = [] {
    Json images = Json::array();
    for (int i = 0; i < kItems; ++i)
      images.push_back(
          {{"filename", "r" + std::to_string(i) + ".png"},
           {"data", "data:image/png;base64," + zorv::hash::base64_encode(png_like(i))}});
    return Json{{"images", std::move(images)}};
  }();
  return out;
}

std::vector<std::string_view> payloads() {
  std::vector<std::string_view> out;
  for (const auto& item : output()["images"]) {
    const auto& text = item["data"].get_ref<const std::string&>();
    out.push_back(std::string_view(text).substr(text.rfind(',') + 1));
  }
  return out;
}

void RunPodOutputs(benchmark::State& state) {
  const Json& out = output();
  for (auto _ : state) {
    auto images = zorv::comfy::runpod_outputs(out);
    if (images.size() != kItems) state.SkipWithError("not every item became an image");
    benchmark::DoNotOptimize(images.data());
  }
  state.SetBytesProcessed(state.iterations() * kItems * kImageBytes);
}
BENCHMARK(RunPodOutputs)->Unit(benchmark::kMillisecond);

void Base64Decode(benchmark::State& state) {
  const auto texts = payloads();
  for (auto _ : state) {
    for (const auto text : texts) {
      auto bytes = zorv::hash::base64_decode(text);
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kItems * kImageBytes);
}
BENCHMARK(Base64Decode)->Unit(benchmark::kMillisecond);

// The same decoding with the four results held until the end, as a job holds its images.
void Base64DecodeKept(benchmark::State& state) {
  const auto texts = payloads();
  for (auto _ : state) {
    std::vector<zorv::hash::Bytes> kept;
    for (const auto text : texts) kept.push_back(*zorv::hash::base64_decode(text));
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(state.iterations() * kItems * kImageBytes);
}
BENCHMARK(Base64DecodeKept)->Unit(benchmark::kMillisecond);

void EvpDecodeBlock(benchmark::State& state) {
  const auto texts = payloads();
  for (auto _ : state) {
    for (const auto text : texts) {
      std::vector<unsigned char> bytes(text.size() / 4 * 3);
      const int n =
          EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kItems * kImageBytes);
}
BENCHMARK(EvpDecodeBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
