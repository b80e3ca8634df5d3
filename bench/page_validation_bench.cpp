// Whole-page validation of a large template page against the work it cannot avoid, timed
// alternately in one run (the "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/page_validation_bench
// The page: just over 20 MiB of SVG holding 200 embedded PNGs (about 100 KiB of Base64 each)
// among 3,800 paths in 200 groups. ValidatePage (no visual check of the page in the manifest) runs
// over one expat parse of the same text with element handlers, 200 strict Base64 decodes of the
// payloads and the 200 PNG header reads: target <= 1.3. ValidatePageChecked adds the page's
// visual check, so both sides also hash the text once.

#include <benchmark/benchmark.h>
#include <expat.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/page_validation.hpp"
#include "core/hash.hpp"
#include "paired.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;
namespace hash = zorv::hash;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A noisy RGB PNG of `side` x `side` pixels, stored without compression so that its size is
// known: about 3 * side^2 bytes.
std::string noisy_png(std::uint32_t side, std::mt19937& rng) {
  std::string raw;
  for (std::uint32_t y = 0; y < side; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < 3 * side; ++x) raw.push_back(static_cast<char>(rng() & 0xFF));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 0);
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, side);
  put_u32(ihdr, side);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

struct BigPage {
  std::string svg;
  std::vector<std::pair<std::size_t, std::size_t>> payloads;  // offset and length in svg
};

const BigPage& big_page() {
  static const BigPage page = [] {
    BigPage p;
    std::mt19937 rng(52104);
    p.svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "viewBox=\"0 0 810 1012\">\n<defs><linearGradient id=\"grad\"><stop offset=\"0\"/></linearGradient>"
        "<clipPath id=\"clip\"><rect width=\"810\" height=\"1012\"/></clipPath></defs>\n";
    for (int i = 0; i < 200; ++i) {
      p.svg += "<g id=\"group-" + std::to_string(i) + "\" clip-path=\"url(#clip)\">\n";
      for (int k = 0; k < 19; ++k) {
        p.svg += "<path d=\"M " + std::to_string(k) + " 10 L 200.5 300.25 C 10 20 30 40 50 60 Z\" "
                 "fill=\"url(#grad)\" stroke=\"#123456\" stroke-width=\"1.5\"/>\n";
      }
      const std::string b64 = hash::base64_encode(noisy_png(160, rng));
      p.svg += "<image id=\"image-" + std::to_string(i) +
               "\" x=\"0\" y=\"0\" width=\"160\" height=\"160\" xlink:href=\"data:image/png;base64,";
      p.payloads.emplace_back(p.svg.size(), b64.size());
      p.svg += b64 + "\"/>\n</g>\n";
    }
    p.svg += "</svg>\n";
    return p;
  }();
  return page;
}

struct Counts {
  std::size_t elements = 0;
};

void XMLCALL count_start(void* data, const XML_Char*, const XML_Char**) {
  ++static_cast<Counts*>(data)->elements;
}
void XMLCALL count_end(void*, const XML_Char*) {}

// What validation cannot do without: read the XML once, decode every bitmap, read its header.
std::size_t yardstick(const BigPage& page) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
  Counts counts;
  XML_SetUserData(parser, &counts);
  XML_SetElementHandler(parser, count_start, count_end);
  if (XML_Parse(parser, page.svg.data(), static_cast<int>(page.svg.size()), XML_TRUE) != XML_STATUS_OK) {
    std::abort();
  }
  XML_ParserFree(parser);
  std::size_t pixels = 0;
  for (const auto& [offset, length] : page.payloads) {
    auto bytes = hash::base64_decode(std::string_view(page.svg).substr(offset, length));
    if (!bytes || bytes->size() < 24) std::abort();
    const auto u32 = [&](std::size_t at) {
      return (std::uint32_t{(*bytes)[at]} << 24) | (std::uint32_t{(*bytes)[at + 1]} << 16) |
             (std::uint32_t{(*bytes)[at + 2]} << 8) | std::uint32_t{(*bytes)[at + 3]};
    };
    pixels += std::uint64_t{u32(16)} * u32(20);
  }
  return pixels + counts.elements;
}

void run_page(benchmark::State& state, bool checked) {
  const BigPage& page = big_page();
  ct::Page record;
  record.source_page = 1;
  ct::Manifest manifest;
  if (checked) {
    manifest.verification.checked_pages.push_back(
        {{"page", 1}, {"svg_sha256", hash::sha256_hex(page.svg)}});
  }
  const ct::RenderFonts fonts;
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto ok = ct::validate_page(page.svg, record, manifest, fonts);
          if (!ok) state.SkipWithError(ok.error().message().c_str());
          benchmark::DoNotOptimize(ok);
        });
      },
      [&] {
        return seconds_of([&] {
          std::size_t n = yardstick(page);
          if (checked) benchmark::DoNotOptimize(hash::sha256_hex(page.svg));
          benchmark::DoNotOptimize(n);
        });
      });
  state.counters["MiB"] = static_cast<double>(page.svg.size()) / (1024.0 * 1024.0);
}

void ValidatePage(benchmark::State& state) { run_page(state, false); }
BENCHMARK(ValidatePage)->Unit(benchmark::kMillisecond);

void ValidatePageChecked(benchmark::State& state) { run_page(state, true); }
BENCHMARK(ValidatePageChecked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
