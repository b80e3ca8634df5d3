// The template carousel tools against the work they cannot avoid, timed alternately in one run
// (the "ratio" counter). Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/template_carousel_bench \
//     --benchmark_repetitions=5
// RenderSlides: render_carousel_slides of a deck of 30 template slides cut from 10 pages of
// three slices, over 10 render_scaled of those pages + 30 PNG saves + one assign_slide_assets
// (target <= 1.2).
// ExportPages: render_carousel_template exporting 10 one-slice pages over an existing deck, over
// 10 render_scaled + 10 PNG saves + one save_template_document (target <= 1.2). The saved files
// are removed after each step, untimed.
// Each yardstick writes its frames as the tools write kept frames (kKeptFramePng). Both cases run
// warm (one pack whose fonts every step after the first has loaded) and cold: every step, the
// tool's and the yardstick's alike, draws from a pack installed for it alone (untimed) whose font
// file has bytes no earlier step loaded, so that its fonts are read, checked and set up for
// drawing from nothing, as on a user's first render.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "bench_root.hpp"
#include "carousel/records.hpp"
#include "carousel/slides.hpp"
#include "carousel/store.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "fonts/fontdb.hpp"
#include "looks/carousel_slides_render.hpp"
#include "looks/carousel_template_tools.hpp"
#include "paired.hpp"
#include "registry/assets_save.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;
namespace carousel = zorv::carousel;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kProject = "bench-carousel";

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A pack `id` of 10 strips of three 4:5 slices ("strip-N") and 10 single 4:5 pages ("page-N"),
// each with a headline in Inter and coloured panels. Its font file is Inter followed by `salt`
// (bytes past a font's tables belong to no table): each salt makes a file no render has loaded.
void install_pack(const std::string& id = "bench", const std::string& salt = "") {
  const fs::path dir = ct::root() / id;
  const auto inter = zorv::fontdb::blank_pack_font_files()[0].bytes;
  const std::string font = std::string(reinterpret_cast<const char*>(inter.data()), inter.size()) + salt;
  write(dir / "fonts/regular.ttf", font);
  Json pages = Json::array();
  Json checked = Json::array();
  auto add = [&](const std::string& id, int slices) {
    const float width = 810.0F * slices;
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" + std::to_string(810 * slices) +
                      R"( 1012.5">)";
    for (int s = 0; s < slices; ++s) {
      svg += "<rect x=\"" + std::to_string(810 * s) + "\" width=\"810\" height=\"1012.5\" fill=\"#" +
             std::to_string(100000 + 111111 * s + static_cast<int>(pages.size())) + "\"/>";
      svg += "<circle cx=\"" + std::to_string(810 * s + 405) + "\" cy=\"600\" r=\"200\" fill=\"#ffffff\" opacity=\"0.5\"/>";
    }
    svg += R"(<text font-family="Inter 18pt" font-size="40" fill="#112233"><tspan id="headline-0" x="60" y="200">)"
           "Bench headline</tspan></text></svg>";
    const std::string path = "pages/" + id + ".svg";
    write(dir / path, svg);
    Json cut = Json::array();
    for (int s = 0; s < slices; ++s) {
      cut.push_back({{"index", s}, {"view_box", {810 * s, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}});
    }
    const Json slot = {{"id", "headline"},
                       {"text", "Bench headline"},
                       {"replacement_supported", true},
                       {"passes",
                        {{{"id", "headline-0"}, {"font_path", "fonts/regular.ttf"}, {"font_family", "Inter 18pt"},
                          {"font_size", 40}, {"font_style", "normal"}, {"font_weight", 400}, {"max_width", 700},
                          {"anchor_x", 60}, {"baseline_y", 200}, {"bounds_local", {40, 100, 770, 260}}}}}};
    const std::size_t n = pages.size() + 1;
    pages.push_back({{"source_page", n}, {"id", id}, {"svg", path}, {"view_box", {0, 0, width, 1012.5}},
                     {"text_slots", {slot}}, {"text_blocks", Json::array()}, {"slices", cut}});
    checked.push_back({{"page", n}, {"svg_sha256", zorv::hash::sha256_hex(svg)}, {"passed", true}});
  };
  for (int i = 0; i < 10; ++i) add("strip-" + std::to_string(i), 3);
  for (int i = 0; i < 10; ++i) add("page-" + std::to_string(i), 1);
  const Json manifest = {
      {"schema_version", 1}, {"pack_id", id}, {"name", "Bench"}, {"source_page_count", pages.size()},
      {"fonts", {{{"family", "Inter 18pt"}, {"path", "fonts/regular.ttf"}, {"sha256", zorv::hash::sha256_hex(font)},
                  {"weight", 400}, {"italic", false}}}},
      {"pages", pages},
      {"verification", {{"status", "verified"}, {"checked_pages", checked}, {"compilation_errors", Json::array()}}}};
  write(dir / "manifest.json", manifest.dump(2));
}

const fs::path& setup() {
  static const fs::path images = [] {
    const fs::path dir = zorv::bench::make_bench_project(kProject, "Bench carousel");
    install_pack();
    return dir / "images";
  }();
  return images;
}

// A pack of its own for one cold step.
std::string fresh_pack() {
  static int made = 0;
  const std::string id = "cold-" + std::to_string(++made);
  install_pack(id, "salt " + id);
  return id;
}

ct::Selection selection(const std::string& page, std::uint64_t slice = 0, const std::string& pack = "bench") {
  ct::Selection s;
  s.pack_id = pack;
  s.page_id = page;
  s.slice_index = slice;
  s.replacements = {{"headline", "Launch day"}};
  return s;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A deck of 30 template slides: the three slices of each strip of `pack`.
carousel::Carousel slide_deck(const std::string& pack) {
  std::vector<carousel::NewSlide> slides;
  for (int p = 0; p < 10; ++p) {
    for (std::uint64_t s = 0; s < 3; ++s) {
      carousel::NewSlide slide;
      slide.kind = "image";
      slide.template_ = selection("strip-" + std::to_string(p), s, pack);
      slides.push_back(std::move(slide));
    }
  }
  const carousel::Carousel made = carousel::create(kProject, "Slides", "4:5");
  return carousel::add_slides(kProject, made.id, slides, false, std::nullopt);
}

void RenderSlides(benchmark::State& state, bool cold) {
  setup();
  const carousel::Carousel warm_deck = slide_deck("bench");
  run_paired(
      state,
      [&] {
        const carousel::Carousel deck = cold ? slide_deck(fresh_pack()) : warm_deck;
        const Json args = {{"fileId", kProject}, {"carousel_id", deck.id}};
        return seconds_of([&] {
          const Json r = zorv::looks::h_render_carousel_slides(args);
          if (r["rendered"].size() != 30) state.SkipWithError("rendered");
          benchmark::DoNotOptimize(r);
        });
      },
      [&] {
        const carousel::Carousel deck = cold ? slide_deck(fresh_pack()) : warm_deck;
        const std::string pack = deck.slides.front().template_->pack_id;
        return seconds_of([&] {
          std::vector<carousel::SlideAsset> assigned;
          for (int p = 0; p < 10; ++p) {
            auto frames = ct::render_scaled(selection("strip-" + std::to_string(p), 0, pack), kProject, 1.0F,
                                            ct::kKeptFramePng);
            if (!frames || frames->size() != 3) state.SkipWithError("render");
            for (std::size_t s = 0; s < 3; ++s) {
              const carousel::CarouselSlide& slide = deck.slides[p * 3 + s];
              const std::string name = "render_carousel_" + slide.id + ".png";
              benchmark::DoNotOptimize(zorv::registry::save_asset_with_name(kProject, name, bytes((*frames)[s].png)));
              assigned.push_back({slide.id, name});
            }
          }
          benchmark::DoNotOptimize(carousel::assign_slide_assets(kProject, deck.id, assigned));
        });
      });
}
BENCHMARK_CAPTURE(RenderSlides, warm, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(RenderSlides, cold, true)->Unit(benchmark::kMillisecond)->Iterations(10);

void remove_templates(const fs::path& images) {
  for (const auto& e : fs::directory_iterator(images)) {
    if (e.path().filename().string().starts_with("template-")) fs::remove(e.path());
  }
}

void ExportPages(benchmark::State& state, bool cold) {
  const fs::path& images = setup();
  const auto pages_of = [](const std::string& pack) {
    Json pages = Json::array();
    for (int p = 0; p < 10; ++p) {
      pages.push_back({{"page_id", "page-" + std::to_string(p)}, {"replacements", {{"headline", "Launch day"}}}});
    }
    return Json{{"fileId", kProject}, {"pack_id", pack}, {"preview", false}, {"title", "Export"}, {"pages", pages}};
  };
  const Json first = zorv::looks::h_render_carousel_template(pages_of("bench"));
  const std::string id = first["carouselId"];
  run_paired(
      state,
      [&] {
        Json args = pages_of(cold ? fresh_pack() : "bench");
        args["carousel_id"] = id;
        args["expected_updated_at"] = carousel::get(kProject, id).updated_at;
        const double s = seconds_of([&] {
          const Json r = zorv::looks::h_render_carousel_template(args);
          benchmark::DoNotOptimize(r);
        });
        remove_templates(images);
        return s;
      },
      [&] {
        const std::string stamp = carousel::get(kProject, id).updated_at;
        const std::string pack = cold ? fresh_pack() : "bench";
        std::vector<ct::Selection> page_selections;
        for (int p = 0; p < 10; ++p) page_selections.push_back(selection("page-" + std::to_string(p), 0, pack));
        const double s = seconds_of([&] {
          std::vector<carousel::NewSlide> slides;
          for (const ct::Selection& sel : page_selections) {
            auto frames = ct::render_scaled(sel, kProject, 1.0F, ct::kKeptFramePng);
            if (!frames || frames->size() != 1) state.SkipWithError("render");
            const std::string name = "template-" + zorv::ids::uuid_v4() + ".png";
            benchmark::DoNotOptimize(zorv::registry::save_asset_with_name(kProject, name, bytes((*frames)[0].png)));
            carousel::NewSlide slide;
            slide.kind = "image";
            slide.asset_filename = name;
            slide.status = "ready";
            slide.template_ = sel;
            slides.push_back(std::move(slide));
          }
          benchmark::DoNotOptimize(carousel::save_template_document(
              kProject, id, stamp, "Export", "1080:1350", carousel::TemplateDocument{1, page_selections}, slides));
        });
        remove_templates(images);
        return s;
      });
}
BENCHMARK_CAPTURE(ExportPages, warm, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(ExportPages, cold, true)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
