// Template renders against the work they cannot avoid, timed alternately in one run (the "ratio"
// counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/template_render_bench
// BlankPage: render_scaled of the blank pack's portrait page at scale 1 without edits, over
// reading and hashing its five fonts, one fontdb_exact of them, rasterize_svg_exact of the page
// and to_png (target <= 1.25).
// LayerEdits: render_scaled of a 100-unit page with 100 layer edits, over the one measuring parse
// of editable_units (svg_layer_boxes of the unedited assembly), rasterize_svg_exact of the
// assembled page and to_png (target <= 1.3).
// Both renders write their frame as the carousel tools write the slides they keep
// (kKeptFramePng), the encoding of the yardsticks' to_png.
// CachedThumbnail: thumbnail of a page whose 2 MiB cache file exists, over reading that file and
// its Base64 (target <= 1.3).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "board_render/rasterize.hpp"
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/thumbnails.hpp"
#include "core/hash.hpp"
#include "fonts/fontdb.hpp"
#include "json/json.hpp"
#include "paired.hpp"
#include "store/fsutil.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

ct::Selection selection(const std::string& pack, const std::string& page) {
  ct::Selection sel;
  sel.pack_id = pack;
  sel.page_id = page;
  return sel;
}

void BlankPage(benchmark::State& state) {
  zorv::bench::bench_root();
  if (!ct::ensure_blank_pack()) std::abort();
  const fs::path dir = ct::root() / "zorv-blank";
  auto manifest = ct::load_at(dir);
  if (!manifest) std::abort();
  const ct::Page& page = manifest->pages[1];
  const ct::Selection sel = selection("zorv-blank", page.id);
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto frames = ct::render_scaled(sel, std::nullopt, 1.0F, ct::kKeptFramePng);
          if (!frames || frames->size() != 1 || frames->front().width != 1080) state.SkipWithError("render");
          benchmark::DoNotOptimize(frames);
        });
      },
      [&] {
        return seconds_of([&] {
          std::vector<std::vector<std::uint8_t>> files;
          for (const auto& font : manifest->fonts) {
            const std::string bytes = slurp(dir / font.path);
            if (zorv::hash::sha256_hex(bytes) != font.sha256) state.SkipWithError("digest");
            files.emplace_back(bytes.begin(), bytes.end());
          }
          auto db = zorv::fontdb::fontdb_exact(files);
          const std::string svg = slurp(dir / page.svg);
          auto raster = zorv::board_render::rasterize_svg_exact(svg, db.db, 1080, 1350);
          if (!raster) state.SkipWithError("rasterize");
          std::string png = raster->to_png();
          benchmark::DoNotOptimize(png);
        });
      });
}
BENCHMARK(BlankPage)->Unit(benchmark::kMillisecond);

// A page of 100 rectangles in a 10 x 10 grid, each its own unit, in a pack without fonts.
void install_grid_pack() {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 810 1012.5">)";
  for (int i = 0; i < 100; ++i) {
    const int x = (i % 10) * 81, y = (i / 10) * 101;
    svg += "<rect id=\"r" + std::to_string(i) + "\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" width=\"60\" height=\"80\" fill=\"#" + (i % 2 ? std::string("336699") : std::string("cc3300")) + "\"/>";
  }
  svg += "</svg>";
  const fs::path dir = ct::root() / "grid";
  const nlohmann::json manifest = {
      {"schema_version", 1},
      {"pack_id", "grid"},
      {"name", "Grid"},
      {"source_page_count", 1},
      {"fonts", nlohmann::json::array()},
      {"pages",
       {{{"source_page", 1},
         {"id", "grid"},
         {"svg", "pages/grid.svg"},
         {"view_box", {0, 0, 810, 1012.5}},
         {"text_slots", nlohmann::json::array()},
         {"slices", {{{"index", 0}, {"view_box", {0, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}}}}}}},
      {"verification",
       {{"status", "verified"},
        {"checked_pages", {{{"page", 1}, {"svg_sha256", zorv::hash::sha256_hex(svg)}, {"passed", true}}}},
        {"compilation_errors", nlohmann::json::array()}}}};
  if (!zorv::fsutil::write_atomic(dir / "pages" / "grid.svg", svg)) std::abort();
  if (!zorv::fsutil::write_atomic(dir / "manifest.json", manifest.dump())) std::abort();
}

void LayerEdits(benchmark::State& state) {
  zorv::bench::bench_root();
  install_grid_pack();
  const fs::path dir = ct::root() / "grid";
  auto manifest = ct::load_at(dir);
  if (!manifest) std::abort();
  const ct::Page& page = manifest->pages[0];
  ct::Selection sel = selection("grid", "grid");
  for (int i = 0; i < 100; ++i) {
    ct::LayerEdit e;
    e.dx = static_cast<float>(i % 7);
    e.rotation = static_cast<float>(i % 13);
    e.opacity = 0.9F;
    sel.layer_edits["r" + std::to_string(i)] = e;
  }
  // The yardstick's inputs, made once: the fonts, the source units and both assemblies.
  auto working = ct::project_fonts(dir, *manifest, std::nullopt);
  if (!working) std::abort();
  const std::string source = slurp(dir / page.svg);
  auto units = ct::source_units(source, page);
  if (!units || units->units.size() != 100) std::abort();
  const std::string unedited = *ct::assemble_units(page, units->defs, units->units, {});
  const std::string assembled = *ct::assemble_units(page, units->defs, units->units, sel.layer_edits);
  std::vector<std::string> ids;
  for (const auto& u : units->units) ids.push_back("editor-layer-" + u.layer.id);
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto frames = ct::render_scaled(sel, std::nullopt, 1.0F, ct::kKeptFramePng);
          if (!frames || frames->size() != 1) state.SkipWithError("render");
          benchmark::DoNotOptimize(frames);
        });
      },
      [&] {
        return seconds_of([&] {
          auto boxes = zorv::board_render::svg_layer_boxes(unedited, working->fonts->db, ids);
          if (!boxes) state.SkipWithError("measure");
          auto raster = zorv::board_render::rasterize_svg_exact(assembled, working->fonts->db, 1080, 1350);
          if (!raster) state.SkipWithError("rasterize");
          std::string png = raster->to_png();
          benchmark::DoNotOptimize(png);
        });
      });
}
BENCHMARK(LayerEdits)->Unit(benchmark::kMillisecond);

void CachedThumbnail(benchmark::State& state) {
  zorv::bench::bench_root();
  const fs::path file = ct::root() / ".thumbnails" / "cached" / "cover.png";
  std::string bytes(2u << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes) c = static_cast<char>(rng());
  if (!zorv::fsutil::write_atomic(file, bytes)) std::abort();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto thumb = ct::thumbnail("cached", "cover");
          if (!thumb) state.SkipWithError("thumbnail");
          benchmark::DoNotOptimize(thumb);
        });
      },
      [&] {
        return seconds_of([&] {
          const std::string read = slurp(file);
          std::string encoded = zorv::hash::base64_encode(read);
          benchmark::DoNotOptimize(encoded);
        });
      });
}
BENCHMARK(CachedThumbnail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
