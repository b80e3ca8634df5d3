// export_brand_book for a client with a fact for every field of the section table and two font
// files (DejaVu Sans, Liberation Serif) among its documents, against its unavoidable work done
// directly: the same cover and content page SVGs rasterised at scale 2.0 over white with the same
// faces' font database (made once) and written with PdfWriter at JPEG quality 92. The handler adds
// the entity lookup, the profile and font file reads, its own font database, the composition and
// layout, and the file write (target: at most 1.2 times the direct work). Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/brand_book_bench
// PairedExportOverDirect times both back to back in every iteration; its "ratio" counter holds on
// a loaded machine where the separate figures drift from run to run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "board_render/brand_book.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/rasterize.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "exports/brand_book.hpp"
#include "fonts/fontdb.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "paired.hpp"
#include "registry/project_store.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kProject = "p1";
const char* const kFaces[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                              "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Direct {
  std::vector<std::string> pages;
  fontdb::WithFaces fonts;
};

const Direct& arrange() {
  static const Direct d = [] {
    bench::make_bench_project(kProject, "Bench book");
    types::Registry r = registry::load_registry_current();
    types::Client c;
    c.id = "c1";
    c.name = "Nightjar Coffee";
    c.org_id = "o1";
    r.clients.push_back(c);
    registry::save_registry_unchecked(r);

    types::ClientProfile profile;
    for (const auto& section : first_party_mcp::brand_book::sections()) {
      for (const auto& field : section.fields) {
        Json value = std::string(field.label) + ": two sentences of guidance for the team, written out in full so "
                                                "that the paragraph wraps over a couple of lines on the page.";
        if (section.title == first_party_mcp::brand_book::kColourSection) value = Json::array({"#1F2A44", "#E8D5B7"});
        profile.facts.push_back(types::ProfileFact::create(std::string(field.key), value, "user", false,
                                                           "2026-01-01T00:00:00Z"));
      }
    }
    profile.facts.push_back(types::ProfileFact::create("roast_notes", "dark, smoky", "user", false,
                                                       "2026-01-01T00:00:00Z"));
    if (!memory::save_profile("c1", profile)) std::abort();
    const fs::path docs = *memory::client_dir("c1") / "documents";
    fs::create_directories(docs);
    std::vector<std::vector<std::uint8_t>> contents;
    for (const char* face : kFaces) {
      fs::copy_file(face, docs / fs::path(face).filename(), fs::copy_options::overwrite_existing);
      const std::string bytes = slurp(face);
      contents.emplace_back(bytes.begin(), bytes.end());
    }

    Direct out;
    out.fonts = fontdb::fontdb_with_faces(contents);
    const auto doc = first_party_mcp::brand_book::compose(profile.facts, out.fonts.families);
    out.pages.push_back(board_render::document_cover_svg(c.name, "Brand guidelines",
                                                         timefmt::date_ymd(clock().now_utc()), nullptr));
    for (std::string& page : board_render::document_pages_svg(doc.blocks, c.name, 2)) {
      out.pages.push_back(std::move(page));
    }
    return out;
  }();
  return d;
}

const Json& args() {
  static const Json a = {{"fileId", kProject}, {"clientId", "c1"}};
  return a;
}

void export_book() {
  const Json r = first_party_mcp::brand_book::h_export_brand_book(args());
  if (r["typeSpecimens"].get<int>() != 2) std::abort();
  benchmark::DoNotOptimize(r);
}

void direct_book() {
  const Direct& d = arrange();
  board_render::PdfWriter writer;
  for (const std::string& svg : d.pages) {
    writer.add_page(board_render::rasterize_svg_with_fontdb(svg, board_render::Rgb{255, 255, 255}, d.fonts.db, 2.0f),
                    595, 842, 92);
  }
  benchmark::DoNotOptimize(writer.finish().data());
}

void ExportBrandBook(benchmark::State& state) {
  state.counters["pages"] = static_cast<double>(arrange().pages.size());
  for (auto _ : state) export_book();
}
BENCHMARK(ExportBrandBook)->Unit(benchmark::kMillisecond);

void RasteriseAndWritePagesDirect(benchmark::State& state) {
  state.counters["pages"] = static_cast<double>(arrange().pages.size());
  for (auto _ : state) direct_book();
}
BENCHMARK(RasteriseAndWritePagesDirect)->Unit(benchmark::kMillisecond);

void PairedExportOverDirect(benchmark::State& state) {
  arrange();
  bench::run_paired(
      state, [] { return bench::seconds_of(export_book); }, [] { return bench::seconds_of(direct_book); });
}
BENCHMARK(PairedExportOverDirect)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
