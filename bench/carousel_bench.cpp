// The carousel store against its own steps, each pair timed alternately in one run (the "ratio"
// counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/carousel_bench
// The ratios that matter:
//   List: list of a 2 MiB carousels.json beside three 2 MiB backups over four json::from_text
//     parses of the same four texts, target <= 1.2;
//   AddSlides: add_slides of 30 slides (a replace, so the deck keeps its size) into a file of
//     1,000 decks over list + json::to_pretty + save_with_backup of that list, target <= 1.3;
//   Reorder: reorder of the 30 slides of one deck in that file, the same yardstick and target;
//   TemplateSave: save_template_document of 30 pages over a 30-slide deck in that file, the same
//     yardstick and target.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "carousel/records.hpp"
#include "carousel/slides.hpp"
#include "carousel/store.hpp"
#include "json/json.hpp"
#include "paired.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace {

namespace fs = std::filesystem;
namespace cz = zorv::carousel;
using zorv::bench::run_paired;
using zorv::bench::seconds_of;

cz::CarouselSlide bench_slide(int deck, int n) {
  cz::CarouselSlide s;
  s.id = "s" + std::to_string(deck) + "-" + std::to_string(n);
  s.order = static_cast<std::uint32_t>(n);
  s.kind = n % 3 == 0 ? "text" : "image";
  s.asset_filename = "photo-" + std::to_string(deck) + "-" + std::to_string(n) + ".jpg";
  s.source_filename = s.asset_filename;
  s.headline = "Headline copy for slide " + std::to_string(n);
  s.body = "Supporting copy that runs a little longer on slide " + std::to_string(n);
  s.overlay_font = "inter";
  s.overlay_size = 48;
  s.overlay_x = 0.5F;
  s.overlay_y = 0.78F;
  s.overlay_color = "white";
  s.overlay_align = "center";
  return s;
}

// `decks` decks of `slides` slides each, every deck naming `rendered` rendered images tagged `tag`.
std::vector<cz::Carousel> bench_decks(int decks, int slides, int rendered, const std::string& tag) {
  std::vector<cz::Carousel> out;
  for (int d = 0; d < decks; ++d) {
    cz::Carousel c;
    c.id = "d" + std::to_string(10000000 + d);
    c.title = "Deck " + std::to_string(d);
    c.aspect = "4:5";
    for (int n = 0; n < slides; ++n) c.slides.push_back(bench_slide(d, n));
    for (int r = 0; r < rendered; ++r) c.rendered_asset_filenames.push_back(tag + "-" + std::to_string(d) + "-" + std::to_string(r) + ".png");
    c.created_at = "2026-03-01T09:30:12.345678+00:00";
    c.updated_at = c.created_at;
    out.push_back(std::move(c));
  }
  return out;
}

// Decks until the file form reaches `bytes`.
std::vector<cz::Carousel> decks_of_size(std::size_t bytes, const std::string& tag) {
  int count = 1;
  while (cz::write_carousels(bench_decks(count, 6, 2, tag)).size() < bytes) count *= 2;
  int lo = count / 2, hi = count;
  while (lo + 1 < hi) {
    const int mid = (lo + hi) / 2;
    (cz::write_carousels(bench_decks(mid, 6, 2, tag)).size() < bytes ? lo : hi) = mid;
  }
  return bench_decks(hi, 6, 2, tag);
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  if (!zorv::fsutil::write_atomic(p, bytes)) std::abort();
}

void BM_List(benchmark::State& state) {
  zorv::bench::bench_root();
  const std::string project = "bench-list";
  const fs::path file = zorv::registry::project_dir_path(project) / std::string(cz::kCarouselsFile);
  std::vector<std::string> texts = {cz::write_carousels(decks_of_size(2u << 20, "now"))};
  write_file(file, texts[0]);
  for (int b = 0; b < 3; ++b) {
    texts.push_back(cz::write_carousels(decks_of_size(2u << 20, "bak" + std::to_string(b))));
    write_file(fs::path(file.string() + ".bak.2026010" + std::to_string(b + 1) + "T000000000"), texts.back());
  }
  std::size_t decks = 0;
  run_paired(
      state, [&] { return seconds_of([&] { decks += cz::list(project).size(); }); },
      [&] {
        return seconds_of([&] {
          for (const std::string& t : texts) benchmark::DoNotOptimize(zorv::json::from_text<std::vector<cz::Carousel>>(t));
        });
      });
  state.counters["decks"] = static_cast<double>(cz::list(project).size());
  state.counters["merged_names"] = static_cast<double>(cz::list(project).front().rendered_asset_filenames.size());
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);


// The yardstick of both changing operations: read the list, write it as the file form.
double save_round(const std::string& project, const fs::path& file) {
  return seconds_of([&] {
    const std::vector<cz::Carousel> all = cz::list(project);
    if (!zorv::fsutil::save_with_backup(file, zorv::json::to_pretty(all))) std::abort();
  });
}

std::string thousand_decks(const std::string& project) {
  zorv::bench::bench_root();
  const fs::path file = zorv::registry::project_dir_path(project) / std::string(cz::kCarouselsFile);
  write_file(file, cz::write_carousels(bench_decks(1000, 30, 2, "r")));
  return file.string();
}

void BM_AddSlides(benchmark::State& state) {
  const std::string project = "bench-add";
  const fs::path file = thousand_decks(project);
  std::vector<cz::NewSlide> slides;
  for (int n = 0; n < 30; ++n) {
    cz::NewSlide s;
    s.kind = "image";
    s.asset_filename = "new-" + std::to_string(n) + ".jpg";
    s.headline = "New headline " + std::to_string(n);
    s.overlay_size = 60;
    slides.push_back(s);
  }
  const std::string target = "d10000500";
  std::string stamp = cz::get(project, target).updated_at;
  run_paired(
      state,
      [&] { return seconds_of([&] { stamp = cz::add_slides(project, target, slides, true, stamp).updated_at; }); },
      [&] { return save_round(project, file); });
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_AddSlides)->Unit(benchmark::kMillisecond);

void BM_Reorder(benchmark::State& state) {
  const std::string project = "bench-reorder";
  const fs::path file = thousand_decks(project);
  const std::string target = "d10000500";
  std::vector<std::string> order;
  for (const cz::CarouselSlide& s : cz::get(project, target).slides) order.push_back(s.id);
  run_paired(
      state,
      [&] {
        std::reverse(order.begin(), order.end());
        return seconds_of([&] { benchmark::DoNotOptimize(cz::reorder(project, target, order)); });
      },
      [&] { return save_round(project, file); });
}
BENCHMARK(BM_Reorder)->Unit(benchmark::kMillisecond);

void BM_TemplateSave(benchmark::State& state) {
  const std::string project = "bench-template";
  const fs::path file = thousand_decks(project);
  const std::string target = "d10000500";
  cz::TemplateDocument doc{1, {}};
  std::vector<cz::NewSlide> pages;
  for (int n = 0; n < 30; ++n) {
    zorv::types::Selection page;
    page.pack_id = "pack";
    page.page_id = "page-" + std::to_string(n);
    page.replacements["headline"] = "Replaced headline " + std::to_string(n);
    doc.pages.push_back(page);
    cz::NewSlide s;
    s.kind = "image";
    s.template_ = page;
    s.asset_filename = "carousel-template-" + std::to_string(n) + ".png";
    pages.push_back(std::move(s));
  }
  std::string stamp = cz::get(project, target).updated_at;
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          stamp = cz::save_template_document(project, target, stamp, "Template deck", "1080:1350", doc, pages).updated_at;
        });
      },
      [&] { return save_round(project, file); });
}
BENCHMARK(BM_TemplateSave)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
