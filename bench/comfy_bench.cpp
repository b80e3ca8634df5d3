// The ComfyUI helpers on the hot paths of a render: a live preview frame turned into a data URL,
// and a large user workflow template filled and tested. Release build only:
//   ZORV_JOBS=2 scripts/build release
//   build/release/comfy_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The ratios that matter (medians of one run):
//   DecodePreviewFrame / Base64Payload <= 1.2 (the data URL around the encoding costs little);
//   Base64Payload / EvpEncodeBlock shows our encoder beside OpenSSL's;
//   PrepareTemplate / DeepCopyTemplate <= 2 (filling costs at most one more copy).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "comfy/preview.hpp"
#include "comfy/workflow.hpp"
#include "core/hash.hpp"

namespace {

using Json = nlohmann::json;

// A 256 KB preview frame: the 8-byte header, then a JPEG's start and random bytes.
const std::vector<std::uint8_t>& jpeg_frame() {
  static const std::vector<std::uint8_t> frame = [] {
    std::vector<std::uint8_t> f(256 * 1024);
    std::mt19937 rng(7);
    for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    const std::uint8_t head[] = {0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0xd8, 0xff, 0xe0};
    std::copy(std::begin(head), std::end(head), f.begin());
    return f;
  }();
  return frame;
}

void DecodePreviewFrame(benchmark::State& state) {
  const auto& frame = jpeg_frame();
  for (auto _ : state) benchmark::DoNotOptimize(zorv::comfy::decode_preview_frame(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(DecodePreviewFrame);

void Base64Payload(benchmark::State& state) {
  const auto& frame = jpeg_frame();
  const zorv::hash::ByteSpan payload(frame.data() + 8, frame.size() - 8);
  for (auto _ : state) benchmark::DoNotOptimize(zorv::hash::base64_encode(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(Base64Payload);

void EvpEncodeBlock(benchmark::State& state) {
  const auto& frame = jpeg_frame();
  const std::size_t n = frame.size() - 8;
  for (auto _ : state) {
    std::string out(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), frame.data() + 8,
                    static_cast<int>(n));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(EvpEncodeBlock);

// 1,000 nodes of about 1 KB each: samplers with seeds and links, text encoders with a long
// prompt text around the placeholders, and every tenth node a latent image.
const Json& large_template() {
  static const Json tpl = [] {
    Json t = Json::object();
    const std::string words(900, 'w');
    for (int i = 0; i < 1000; ++i) {
      const std::string id = std::to_string(i);
      if (i % 10 == 0) {
        t[id] = {{"class_type", "EmptyLatentImage"},
                 {"inputs", {{"width", 1024}, {"height", 1024}, {"batch_size", 1}}},
                 {"_meta", {{"title", words}}}};
      } else if (i % 2 == 0) {
        t[id] = {{"class_type", "CLIPTextEncode"},
                 {"inputs", {{"clip", Json::array({"4", 1})},
                             {"text", words + " {{PROMPT}} and not {{NEGATIVE}}"}}}};
      } else {
        t[id] = {{"class_type", "KSampler"},
                 {"inputs", {{"model", Json::array({"4", 0})},
                             {"positive", Json::array({"6", 0})},
                             {"negative", Json::array({"7", 0})},
                             {"seed", 1},
                             {"steps", 30},
                             {"cfg", 6.5},
                             {"sampler_name", "euler"},
                             {"scheduler", "normal"},
                             {"notes", words}}}};
      }
    }
    return t;
  }();
  return tpl;
}

void PrepareTemplate(benchmark::State& state) {
  const Json& tpl = large_template();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorv::comfy::template_wants_reference(tpl));
    benchmark::DoNotOptimize(zorv::comfy::template_supports_batch(tpl));
    benchmark::DoNotOptimize(zorv::comfy::prepare_template_sized(
        tpl, "a lighthouse at dusk", "blurry", 12345, zorv::comfy::ImageSize{1344, 768}, 2));
  }
  state.SetLabel(std::to_string(tpl.dump().size()) + " bytes");
}
BENCHMARK(PrepareTemplate)->Unit(benchmark::kMicrosecond);

void DeepCopyTemplate(benchmark::State& state) {
  const Json& tpl = large_template();
  for (auto _ : state) {
    Json copy = tpl;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(DeepCopyTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
