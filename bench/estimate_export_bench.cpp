// export_estimate of 200 line items on A4 against its unavoidable work done directly: the same
// pages' SVGs rasterised at scale 3.0 over white and written with PdfWriter at JPEG quality 95.
// The handler adds the client lookup, the profile read, the estimate's checks and arithmetic,
// the layout, the output check and the file write (target: at most 1.2 times the direct work).
// PairedExportOverDirect times the two alternately in every iteration (counter "ratio"), so that a
// change of the machine's load during the run falls on both.
// Run: build/release/estimate_export_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "paired.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/rasterize.hpp"
#include "estimate/estimate.hpp"
#include "estimate/pages.hpp"
#include "exports/estimate_export.hpp"
#include "registry/project_store.hpp"

namespace {

using namespace zorv;

// The least of the repetitions: on a shared machine the other loads only ever add time.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

constexpr const char* kProject = "p1";

const nlohmann::json& args() {
  static const nlohmann::json a = [] {
    bench::make_bench_project(kProject, "Bench quote");
    types::Registry r = registry::load_registry_current();
    types::Client c;
    c.id = "c1";
    c.name = "Acme & Co.";
    c.org_id = "o1";
    r.clients.push_back(c);
    registry::save_registry_unchecked(r);
    // The shared font database is made on the first rasterisation: not part of either measure.
    (void)board_render::rasterize_svg("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><text y=\"6\">a</text></svg>",
                                      std::nullopt, 1.0f);
    nlohmann::json items = nlohmann::json::array();
    for (int k = 0; k < 200; ++k) {
      items.push_back({{"description", "Line " + std::to_string(k) + ": shoot day with two cameras and crew"},
                       {"quantity", "7.5"},
                       {"unit", "hours"},
                       {"unit_price", "95.00"}});
    }
    return nlohmann::json{{"projectId", kProject}, {"clientId", "c1"}, {"currency", "EUR"}, {"lineItems", items},
                          {"tax_rate", 20},        {"tax_label", "VAT"}, {"issue_date", "2026-12-28"}};
  }();
  return a;
}

void BM_ExportEstimate(benchmark::State& state) {
  std::size_t pages = 0;
  for (auto _ : state) pages = first_party_mcp::h_export_estimate(args())["pages"].get<std::size_t>();
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_ExportEstimate)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);

void write_pages_direct(const std::vector<estimate::Page>& pages) {
  board_render::PdfWriter writer;
  for (const estimate::Page& page : pages) {
    writer.add_page(board_render::rasterize_svg(page.svg, board_render::Rgb{255, 255, 255}, 3.0f), page.width,
                    page.height, 95);
  }
  benchmark::DoNotOptimize(writer.finish().data());
}

void BM_RasteriseAndWritePagesDirect(benchmark::State& state) {
  const estimate::Estimate e = estimate::Estimate::build(args(), "Acme & Co.", {});
  const auto pages = estimate::render_pages(e, estimate::PageSize::A4);
  for (auto _ : state) write_pages_direct(pages);
  state.counters["pages"] = static_cast<double>(pages.size());
}
BENCHMARK(BM_RasteriseAndWritePagesDirect)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);

void BM_PairedExportOverDirect(benchmark::State& state) {
  const estimate::Estimate e = estimate::Estimate::build(args(), "Acme & Co.", {});
  const auto pages = estimate::render_pages(e, estimate::PageSize::A4);
  bench::run_paired(
      state,
      [&] { return bench::seconds_of([&] { benchmark::DoNotOptimize(first_party_mcp::h_export_estimate(args())); }); },
      [&] { return bench::seconds_of([&] { write_pages_direct(pages); }); });
}
BENCHMARK(BM_PairedExportOverDirect)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
