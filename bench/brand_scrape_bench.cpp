// brand_analyzer::parse_product_links over a 4 MiB page of 20,000 anchors to pages of the same
// site that are no shop pages (so the walk never stops at its 30 links and resolves every
// anchor), beside one plain pass over the same text that splits it at "<" and lower-cases the
// first 16 bytes of every tag. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/brand_scrape_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratio of the medians (target <= 2): ParseProductLinks / SplitAndLowerTags

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "brand_analyzer/brand_scrape.hpp"

namespace {

constexpr std::size_t kPageBytes = 4 * 1024 * 1024;
constexpr int kAnchors = 20'000;

// Paragraphs of text, each with one anchor to a journal page, padded to 4 MiB in all.
const std::string& page() {
  static const std::string html = [] {
    const std::size_t per_anchor = kPageBytes / kAnchors;
    std::string out = "<html><body>";
    for (int i = 0; i < kAnchors; ++i) {
      std::string block = "<p class=\"entry\">Linen, wool and silk for every season. <A class=\"more\" HREF=\"/journal/";
      block += std::to_string(i);
      block += "?ref=home\">Read more</A> ";
      while (block.size() + 4 < per_anchor) block += "text ";
      block += "</p>";
      out += block;
    }
    out.resize(kPageBytes, ' ');
    return out;
  }();
  return html;
}

void ParseProductLinks(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    auto links = zorv::brand_analyzer::parse_product_links("https://shop.example/", html);
    benchmark::DoNotOptimize(links.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

void SplitAndLowerTags(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    std::size_t sum = 0;
    const std::string_view text = html;
    for (std::size_t at = text.find('<'); at != std::string_view::npos;) {
      const std::size_t next = text.find('<', at + 1);
      std::string_view piece = text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
      char lower[16];
      const std::size_t n = piece.size() < sizeof lower ? piece.size() : sizeof lower;
      for (std::size_t i = 0; i < n; ++i) {
        const char c = piece[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      sum += n > 0 ? static_cast<unsigned char>(lower[0]) : 0;
      benchmark::DoNotOptimize(lower);
      at = next;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

BENCHMARK(ParseProductLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(SplitAndLowerTags)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
