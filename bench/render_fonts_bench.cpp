// The faces of one render against the work they cannot avoid, timed alternately in one run (the
// "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/render_fonts_bench
// ProjectFonts: project_fonts of the blank pack (five faces) with a project of two imported
// faces, over reading and hashing the pack's files, the project's listing and its two verified
// reads, and one fontdb_exact of the seven files (target <= 1.3: one database per render, the
// pack's files read and hashed once). TextAdvance: text_advance of a 2,000-character
// text in the pack's Inter over summing the face's own advances for the same text.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "carousel/carousel_fonts.hpp"
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "fonts/fontdb.hpp"
#include "paired.hpp"
#include "registry/projects.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;
namespace fs = std::filesystem;

// Two faces the blank pack does not have, imported as a user imports them.
const char* const kProjectFaces[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                     "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};

void ProjectFonts(benchmark::State& state) {
  zorv::bench::bench_root();
  if (!ct::ensure_blank_pack()) std::abort();
  const fs::path dir = ct::root() / "zorv-blank";
  auto manifest = ct::load_at(dir);
  if (!manifest) std::abort();
  for (const char* face : kProjectFaces) {
    if (!fs::exists(face)) {
      state.SkipWithError("the DejaVu faces (fonts-dejavu-core) are needed");
      return;
    }
  }
  // Benchmark functions run more than once (the estimate, then the measure).
  static const std::string project = [] {
    std::string id = zorv::registry::create_project_inner("Bench", std::nullopt, false).id;
    for (const char* face : kProjectFaces) zorv::carousel_fonts::import(id, face);
    return id;
  }();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto working = ct::project_fonts(dir, *manifest, project);
          if (!working || working->fonts->faces.size() != 7) state.SkipWithError("project_fonts");
          benchmark::DoNotOptimize(working);
        });
      },
      [&] {
        return seconds_of([&] {
          std::vector<std::vector<std::uint8_t>> files;
          for (const auto& font : manifest->fonts) {
            std::ifstream in(dir / font.path, std::ios::binary | std::ios::ate);
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (zorv::hash::sha256_hex(bytes) != font.sha256) state.SkipWithError("digest");
            files.push_back(std::move(bytes));
          }
          const auto listed =
              zorv::carousel_fonts::list_at(zorv::carousel_fonts::project_path(project));
          for (const auto& font : listed) files.push_back(zorv::carousel_fonts::read(project, font));
          auto db = zorv::fontdb::fontdb_exact(files);
          benchmark::DoNotOptimize(db);
        });
      });
}
BENCHMARK(ProjectFonts)->Unit(benchmark::kMillisecond);

void TextAdvance(benchmark::State& state) {
  zorv::bench::bench_root();
  if (!ct::ensure_blank_pack()) std::abort();
  const fs::path dir = ct::root() / "zorv-blank";
  auto manifest = ct::load_at(dir);
  if (!manifest) std::abort();
  auto working = ct::project_fonts(dir, *manifest, std::nullopt);
  if (!working) std::abort();
  const ct::RenderFonts& fonts = *working->fonts;
  std::string text;
  for (int i = 0; i < 50; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  text.resize(2000);
  ct::Pass pass;
  pass.id = "p";
  pass.font_family = manifest->fonts.front().family;
  pass.font_weight = manifest->fonts.front().weight;
  pass.font_style = "normal";
  pass.font_size = 24;
  const zorv::fontfaces::Face& face = fonts.faces.front();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          for (int i = 0; i < 100; ++i) {
            auto advance = ct::text_advance(fonts, pass, text);
            benchmark::DoNotOptimize(advance);
          }
        });
      },
      [&] {
        return seconds_of([&] {
          for (int i = 0; i < 100; ++i) {
            std::uint64_t units = 0;
            for (std::size_t at = 0; at < text.size();) {
              if (auto g = face.glyph(zorv::text::next_code_point(text, at))) {
                units += face.advance(*g).value_or(0);
              }
            }
            benchmark::DoNotOptimize(units);
          }
        });
      });
}
BENCHMARK(TextAdvance)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
