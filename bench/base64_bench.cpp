// hash::base64_encode and hash::base64_decode beside OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on the same bytes, in the same run: a 6 MB image (what a data URL of a render
// carries) and a 3 KB one (a thumbnail). Each case makes its own result (the buffer allocated
// and filled), as a caller needs it. Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/base64_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratios of the medians (target <= 1 each):
//   Base64Encode/N / EvpEncodeBlock/N
//   Base64Decode/N / EvpDecodeBlock/N

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/hash.hpp"

namespace {

using zorv::hash::Bytes;

// Bytes that look like compressed image data: no runs, every value.
Bytes payload(std::size_t size) {
  Bytes out(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

const Bytes& bytes_of(std::int64_t size) {
  static const Bytes big = payload(6'000'000);
  static const Bytes small = payload(3'000);
  return size == 6'000'000 ? big : small;
}

const std::string& text_of(std::int64_t size) {
  static const std::string big = zorv::hash::base64_encode(bytes_of(6'000'000));
  static const std::string small = zorv::hash::base64_encode(bytes_of(3'000));
  return size == 6'000'000 ? big : small;
}

void Base64Encode(benchmark::State& state) {
  const Bytes& bytes = bytes_of(state.range(0));
  for (auto _ : state) {
    std::string text = zorv::hash::base64_encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void EvpEncodeBlock(benchmark::State& state) {
  const Bytes& bytes = bytes_of(state.range(0));
  for (auto _ : state) {
    // The block encoder writes a final NUL: one byte more than the text.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void Base64Decode(benchmark::State& state) {
  const std::string& text = text_of(state.range(0));
  for (auto _ : state) {
    std::optional<Bytes> bytes = zorv::hash::base64_decode(text);
    if (!bytes) state.SkipWithError("did not decode");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void EvpDecodeBlock(benchmark::State& state) {
  const std::string& text = text_of(state.range(0));
  for (auto _ : state) {
    Bytes bytes(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) state.SkipWithError("did not decode");
    // The block decoder counts the padding as zero bytes.
    std::size_t pad = 0;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    bytes.resize(static_cast<std::size_t>(n) - pad);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Base64Encode)->Arg(6'000'000)->Arg(3'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EvpEncodeBlock)->Arg(6'000'000)->Arg(3'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Base64Decode)->Arg(6'000'000)->Arg(3'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EvpDecodeBlock)->Arg(6'000'000)->Arg(3'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
