// Layer stages of a template render against the work they cannot avoid, timed alternately in one
// run (the "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/template_layers_bench
// AddedLayersRender: render_scaled of the blank square page with 100 added text layers and 100
// layer edits, over drawing the final page SVG once (rasterize_svg_exact) and 100 check_glyphs
// (target <= 1.3); render_ms and yardstick_ms are the two sides. The render's frame is the fast
// PNG previews get. CopyLayers: copy_layers of 100 copies of a 50-element layer, over 100 expat
// parses of that layer's wrapped fragment (target <= 1.5). CurvedLines: a page of 100 curved
// lines laid out glyph by glyph and drawn, over drawing the same lines written straight
// (target <= 2).

#include <benchmark/benchmark.h>

#include <expat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "board_render/rasterize.hpp"
#include "carousel_templates/added_layers.hpp"
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/internal/text_path_flatten.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/layer_copies.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "paired.hpp"
#include "registry/projects.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;
namespace fs = std::filesystem;

// What the benchmarks share of the blank pack. `manifest` supplies the pages, while `working`
// holds the loaded fonts and a manifest of its own, and the font lists used below are read from
// that second manifest.
struct Blank {
  ct::Manifest manifest;
  ct::WorkingFonts working;
};

// Built on the first call and kept for the whole process, so later benchmarks and repeated runs of
// one benchmark reuse the same loaded pack and fonts. A failed step aborts, as there is no
// benchmark state here to report an error through.
const Blank& blank() {
  static const Blank b = [] {
    zorv::bench::bench_root();
    if (!ct::ensure_blank_pack()) std::abort();
    auto manifest = ct::load_at(ct::root() / "zorv-blank");
    if (!manifest) std::abort();
    auto working = ct::project_fonts(ct::root() / "zorv-blank", *manifest, std::nullopt);
    if (!working) std::abort();
    return Blank{std::move(*manifest), std::move(*working)};
  }();
  return b;
}

// A hundred short lines in 4 columns and 25 rows. Columns are 190 apart for boxes 180 wide and
// rows 31 apart for boxes 30 high, so unrotated boxes never overlap: layer 5 sits at (210, 41) and
// layer 99 at (590, 754). `curve` is the only thing that varies between calls; std::nullopt gives
// straight text.
std::vector<ct::AddedLayer> text_layers(std::optional<float> curve) {
  std::vector<ct::AddedLayer> out;
  for (int i = 0; i < 100; ++i) {
    ct::AddedLayer l;
    l.id = "user-" + std::to_string(i);
    l.kind = "text";
    l.bounds = {static_cast<float>(20 + (i % 4) * 190), static_cast<float>(10 + (i / 4) * 31), 180, 30};
    l.text = "Headline " + std::to_string(i);
    l.font_size = 20;
    l.curve = curve;
    out.push_back(std::move(l));
  }
  return out;
}

void AddedLayersRender(benchmark::State& state) {
  const Blank& b = blank();
  // Static because the library may call this function several times while it settles on an
  // iteration count, and one project serves them all.
  static const std::string project = zorv::registry::create_project_inner("Bench", std::nullopt, false).id;
  ct::Selection sel;
  sel.pack_id = "zorv-blank";
  sel.page_id = "square";
  sel.added_layers = text_layers(std::nullopt);
  // Edits are keyed by layer id, so all 100 layers get one, and each is both shifted and turned.
  for (const ct::AddedLayer& l : sel.added_layers) sel.layer_edits[l.id] = ct::LayerEdit{.dx = 3, .rotation = 2};
  // The yardstick takes its page by position while the selection names it by id. Both must mean
  // the same page, or the ratio compares different drawings.
  const ct::Page& page = b.manifest.pages.front();
  const std::string source = ct::blank_page_svg(page.view_box[3]);
  // Done once, outside both timers: the yardstick draws the finished SVG and pays nothing for
  // applying the selection, which is part of what the ratio is meant to show.
  auto final_svg = ct::apply_selection(source, page, b.working.manifest, *b.working.fonts, sel, project);
  if (!final_svg) {
    state.SkipWithError(final_svg.error().message().c_str());
    return;
  }
  const std::uint32_t px = 1080;
  // The font the yardstick checks each text against. Its size repeats the 20 that text_layers
  // gives every layer, so change the two together.
  ct::Pass pass;
  pass.font_family = b.working.manifest.fonts.front().family;
  pass.font_weight = b.working.manifest.fonts.front().weight;
  pass.font_style = "normal";
  pass.font_size = 20;
  // Each side's milliseconds a run are counted besides their ratio.
  double render_s = 0, yardstick_s = 0;
  run_paired(
      state,
      [&] {
        const double s = seconds_of([&] {
          auto frames = ct::render_scaled(sel, project, 1.0F);
          if (!frames) state.SkipWithError(frames.error().message().c_str());
          benchmark::DoNotOptimize(frames);
        });
        render_s += s;
        return s;
      },
      [&] {
        const double s = seconds_of([&] {
          for (const ct::AddedLayer& l : sel.added_layers) {
            // Dereferencing `text` relies on text_layers having set it on every layer.
            auto ok = ct::check_glyphs(*b.working.fonts, pass, *l.text);
            benchmark::DoNotOptimize(ok);
          }
          auto raster = zorv::board_render::rasterize_svg_exact(*final_svg, b.working.fonts->db, px, px);
          if (!raster) state.SkipWithError("rasterize");
          benchmark::DoNotOptimize(raster);
        });
        yardstick_s += s;
        return s;
      });
  // At least 1, so the averages never divide by zero when no iteration was counted. With 0.5 s
  // summed over 10 iterations the counter reads 0.5 * 1e3 / 10 = 50 ms.
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["render_ms"] = render_s * 1e3 / runs;
  state.counters["yardstick_ms"] = yardstick_s * 1e3 / runs;
}
BENCHMARK(AddedLayersRender)->Unit(benchmark::kMillisecond);

void CopyLayers(benchmark::State& state) {
  // The group holds 50 elements: the gradient, its stop and the 48 rectangles added below. Every
  // rectangle fills from the gradient by id, so the layer carries references as well as ids.
  std::string body = R"(<g id="art" opacity="0.9"><linearGradient id="shade"><stop offset="0"/></linearGradient>)";
  for (int i = 0; i < 48; ++i) {
    body += "<rect id=\"r" + std::to_string(i) + "\" x=\"" + std::to_string(i * 3) +
            "\" y=\"1\" width=\"2\" height=\"2\" fill=\"url(#shade)\"/>";
  }
  body += "</g>";
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 810 810">)" + body + "</svg>";
  ct::Page page;
  page.view_box = {0, 0, 810, 810};
  auto su = ct::source_units(svg, page);
  // The whole drawing is one top-level group and must come back as one unit. The yardstick's
  // fragment is taken from that unit, and the count checked after copying starts from it.
  if (!su || su->units.size() != 1) {
    state.SkipWithError("the layer is not one unit");
    return;
  }
  std::vector<ct::LayerCopy> copies;
  // Every copy has an id of its own and names the same source layer, "art".
  for (int i = 0; i < 100; ++i) copies.push_back({"user-copy-" + std::to_string(i), "art"});
  const std::string fragment = ct::wrapped::wrap(su->units.front().markup);
  run_paired(
      state,
      [&] {
        // copy_layers adds to the list it is given, so each run starts from a fresh one. It is
        // made before the timer starts, which keeps its cost out of the measurement.
        std::vector<ct::PaintUnit> units = su->units;
        return seconds_of([&] {
          auto out = ct::copy_layers(units, page, copies, svg);
          // The source unit plus its 100 copies makes 101.
          if (!out || units.size() != 101) state.SkipWithError("copy_layers");
          benchmark::DoNotOptimize(out);
        });
      },
      [&] {
        return seconds_of([&] {
          for (int i = 0; i < 100; ++i) {
            // A new parser for each pass, since a parser that has been given its final buffer
            // cannot take another document without a reset. The NS variant also resolves
            // namespaces, joining URI and local name with a space.
            XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
            // Empty handlers still make expat build the name and attribute array for each element,
            // so that work is part of the yardstick.
            XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
            // The last argument marks the buffer as the end of the document, so an element left
            // open counts as an error.
            if (XML_Parse(parser, fragment.data(), static_cast<int>(fragment.size()), 1) != XML_STATUS_OK) {
              state.SkipWithError("expat");
            }
            XML_ParserFree(parser);
          }
        });
      });
}
BENCHMARK(CopyLayers)->Unit(benchmark::kMillisecond);

// The page of the layers as assembly writes it.
std::string layers_page(std::vector<ct::AddedLayer> added) {
  const Blank& b = blank();
  std::vector<ct::PaintUnit> units;
  // The list starts empty, so the added layers are the only units on the assembled page.
  if (!ct::append_added_layers(units, added, b.working.manifest.fonts, *b.working.fonts, "unused")) std::abort();
  auto svg = ct::assemble_units(b.manifest.pages.front(), "", units, {});
  if (!svg) std::abort();
  return *svg;
}

void CurvedLines(benchmark::State& state) {
  const Blank& b = blank();
  // Both pages come from the same texts, boxes and font size and differ only in the curve. They
  // are assembled before timing, so neither side includes that work.
  const std::string curved = layers_page(text_layers(30.0F));
  const std::string straight = layers_page(text_layers(std::nullopt));
  double curved_s = 0, straight_s = 0;
  run_paired(
      state,
      [&] {
        const double s = seconds_of([&] {
          // Flattening stays inside the timer: laying out the glyphs along the curve is part of
          // the cost being compared, not preparation.
          auto raster = zorv::board_render::rasterize_svg_exact(ct::flatten_text_paths(curved, *b.working.fonts),
                                                                b.working.fonts->db, 1080, 1080);
          if (!raster) state.SkipWithError("rasterize");
          benchmark::DoNotOptimize(raster);
        });
        curved_s += s;
        return s;
      },
      [&] {
        const double s = seconds_of([&] {
          auto raster = zorv::board_render::rasterize_svg_exact(straight, b.working.fonts->db, 1080, 1080);
          if (!raster) state.SkipWithError("rasterize");
          benchmark::DoNotOptimize(raster);
        });
        straight_s += s;
        return s;
      });
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["curved_ms"] = curved_s * 1e3 / runs;
  state.counters["straight_ms"] = straight_s * 1e3 / runs;
}
BENCHMARK(CurvedLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
