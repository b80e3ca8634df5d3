// Template pack manifests and selections against the free JSON value on the same content, each
// pair timed alternately in one run (the "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/carousel_templates_bench
// The ratios that matter: ReadManifest (read_manifest over json::parse_value of the same 16 MiB,
// target <= 1.3) and SelectionIdentity (selection_identity of 100 added layers and 100 layer
// edits over json::to_compact of an nlohmann::json holding the same content, target <= 1.3),
// Catalog (catalog over 50 installed packs of 150 pages over 50 load_at calls on the same
// folders, target <= 1.2) and BlankPackFonts (fonts of the blank pack over reading and hashing
// its five files plus one fontdb_exact of them, target <= 1.3).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/pack_store.hpp"
#include "core/hash.hpp"
#include "fonts/fontdb.hpp"
#include "carousel_templates/selection_maps.hpp"
#include "json/json.hpp"
#include "paired.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;

// 150 pages; every twelfth carries 1,000 text slots of two passes each, the others a few slots and
// a text block: just under 16 MiB of pretty text, the largest manifest a pack may hold.
const std::string& manifest_text() {
  static const std::string text = [] {
    // ordered_json keeps keys in the order they are added here, where nlohmann::json would sort
    // them.
    nlohmann::ordered_json pages = nlohmann::ordered_json::array();
    for (int p = 0; p < 150; ++p) {
      nlohmann::ordered_json slots = nlohmann::ordered_json::array();
      // Pages 0, 12, up to 144 are the heavy ones: 13 x 1,000 slots and 137 x 4 make 13,548 slots,
      // or 27,096 passes.
      const int slot_count = p % 12 == 0 ? 1000 : 4;
      for (int s = 0; s < slot_count; ++s) {
        nlohmann::ordered_json passes = nlohmann::ordered_json::array();
        for (int k = 0; k < 2; ++k) {
          // Values vary with s and k so the text is not one repeated block. For slot 10 the
          // baseline is 106.75 and the bounds run from 80.5 to 111.125; the right edge 652.25 is
          // the left edge 40 plus max_width.
          passes.push_back({{"id", "pass-" + std::to_string(p) + "-" + std::to_string(s) + "-" +
                                       std::to_string(k)},
                            {"font_path", "fonts/Inter.ttf"},
                            {"font_family", "Inter"},
                            {"font_size", 24.5 + k},
                            {"font_style", k ? "italic" : "normal"},
                            {"font_weight", 400 + 100 * k},
                            {"max_width", 612.25},
                            {"anchor_x", 40.0 + s % 17},
                            {"baseline_y", 96.75 + s},
                            {"bounds_local", {40.0, 70.5 + s, 652.25, 101.125 + s}}});
        }
        // Slots 0, 3, 6 and so on are marked as not replaceable, so both values of the flag occur
        // on each page.
        slots.push_back({{"id", "slot-" + std::to_string(s)},
                         {"text", "Replaceable text " + std::to_string(s)},
                         {"replacement_supported", s % 3 != 0},
                         {"reason", "ok"},
                         {"width_policy", "fix"},
                         {"passes", passes}});
      }
      nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
      // The range 0 to 13 spans the 13 characters of "Headline text". It refers to slot-0, which
      // each page has, also after installed_packs cuts the slots down to four.
      blocks.push_back({{"id", "block-1"},
                        {"source_text", "Headline text"},
                        {"bounds_page", {40.0, 70.5, 612.25, 31.0}},
                        {"lines", {{{"slot_ids", {"slot-0"}}, {"source_range", {0, 13}}}}}});
      // Pages count from 1, so p = 0 gives page-1. The pixel size is the view box times 96/72: 810
      // becomes 1080 and 1012.5 becomes 1350.
      pages.push_back({{"source_page", p + 1},
                       {"id", "page-" + std::to_string(p + 1)},
                       {"svg", "pages/page-" + std::to_string(p + 1) + ".svg"},
                       {"view_box", {0, 0, 810, 1012.5}},
                       {"text_slots", slots},
                       {"slices", {{{"index", 0},
                                    {"view_box", {0, 0, 810, 1012.5}},
                                    {"pixels_96dpi", {1080, 1350}}}}},
                       {"text_blocks", blocks}});
    }
    nlohmann::ordered_json checked = nlohmann::ordered_json::array();
    for (int p = 0; p < 150; ++p) {
      // One entry for each page, numbered like source_page, so the list agrees with the
      // source_page_count of 150. The digest has the 64 characters of a SHA-256 in hex.
      checked.push_back({{"page", p + 1}, {"svg_sha256", std::string(64, 'a')}, {"passed", true}});
    }
    nlohmann::ordered_json m = {
        {"schema_version", 1},
        {"pack_id", "bench-pack"},
        {"name", "Bench pack"},
        {"source_page_count", 150},
        {"fonts", {{{"family", "Inter"}, {"path", "fonts/Inter-Regular.ttf"},
                    {"sha256", std::string(64, 'b')}, {"weight", 400}, {"italic", false}}}},
        {"pages", pages},
        {"verification",
         {{"status", "verified"}, {"checked_pages", checked}, {"compilation_errors", nlohmann::ordered_json::array()}}}};
    // The indentation is part of the measured size; installed_packs writes its manifests without
    // it.
    return m.dump(2);
  }();
  return text;
}

void ReadManifest(benchmark::State& state) {
  // Built before run_paired, so generating the text is not timed.
  const std::string& text = manifest_text();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          // The result is local to the timed lambda, so freeing it is counted; the free JSON value
          // on the other side is freed inside its timing too.
          auto m = ct::read_manifest(text);
          if (!m) state.SkipWithError("manifest does not read");
          benchmark::DoNotOptimize(m);
        });
      },
      [&] {
        return seconds_of([&] {
          auto v = zorv::json::parse_value(text);
          if (!v) state.SkipWithError("manifest does not parse");
          benchmark::DoNotOptimize(v);
        });
      });
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(ReadManifest)->Unit(benchmark::kMillisecond);

// Layers alternate, image for even i and text for odd, so 50 of each kind are written, each with
// its own set of filled fields.
ct::Selection big_selection() {
  ct::Selection sel;
  sel.pack_id = "bench-pack";
  sel.page_id = "page-1";
  for (int i = 0; i < 100; ++i) {
    ct::AddedLayer l;
    l.id = "user-layer-" + std::to_string(i);
    l.kind = i % 2 ? "text" : "image";
    l.bounds = {10.5F * i, 20.25F, 300.0F, 48.0F};
    if (i % 2) {
      l.text = "Added text " + std::to_string(i);
      l.font_family = "Inter";
      l.font_size = 32.0F;
      l.font_weight = 400;
      l.color = "#112233";
      // Characters 0 to 5 cover the word "Added", which gives each text layer a run whose colour
      // differs from the layer's own.
      l.text_runs.push_back({.start = 0, .end = 5, .color = "#ff0000"});
      l.line_height = 1.2F;
    } else {
      l.asset_filename = "image-" + std::to_string(i) + ".png";
    }
    sel.added_layers.push_back(l);
    ct::LayerEdit e;
    // Most multiples of 0.1F are not exact in binary, so the offsets exercise number formatting
    // more than round values would.
    e.dx = 0.1F * i;
    e.dy = -3.5F;
    e.rotation = 12.0F;
    e.opacity = 0.75F;
    e.z_index = i;
    // These keys name layers of the page, apart from the user-layer ids of the added ones.
    sel.layer_edits["layer-" + std::to_string(i)] = e;
  }
  return sel;
}

void SelectionIdentity(benchmark::State& state) {
  const ct::Selection sel = big_selection();
  // Converted once, outside the timing: the direct side measures writing text from a ready value,
  // while selection_identity starts from the struct.
  const nlohmann::json value = zorv::json::to_value(sel);
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          std::string s = ct::selection_identity(sel);
          benchmark::DoNotOptimize(s);
        });
      },
      [&] {
        return seconds_of([&] {
          std::string s = zorv::json::to_compact(value);
          benchmark::DoNotOptimize(s);
        });
      });
}
BENCHMARK(SelectionIdentity)->Unit(benchmark::kMicrosecond);

// 50 packs of 150 small pages each (one slice, four slots of two passes), beside the blank pack.
const std::vector<std::filesystem::path>& installed_packs() {
  static const std::vector<std::filesystem::path> packs = [] {
    // Called before anything touches the pack folder; the returned path is not needed here.
    zorv::bench::bench_root();
    if (!ct::ensure_blank_pack()) std::abort();
    nlohmann::json m = nlohmann::json::parse(manifest_text());
    for (auto& page : m["pages"]) {
      // Keeps the first four slots. Each page has at least that many, so the indices exist, and
      // the thirteen heavy pages shrink to the size of the rest.
      page["text_slots"] = nlohmann::json::array({page["text_slots"][0], page["text_slots"][1],
                                                   page["text_slots"][2], page["text_slots"][3]});
    }
    std::vector<std::filesystem::path> out;
    for (int i = 0; i < 50; ++i) {
      const std::string id = "pack-" + std::to_string(i);
      // The pack id is kept equal to the folder name, and both change with each round while the
      // pages stay the same.
      m["pack_id"] = id;
      // Names run against the ids: pack-0 is "Pack 49" and pack-49 is "Pack 0", so order by name
      // differs from order by id.
      m["name"] = "Pack " + std::to_string(49 - i);
      const auto dir = ct::root() / id;
      std::filesystem::create_directories(dir);
      // The stream is a temporary, so the manifest is flushed and closed before the next pack is
      // written.
      std::ofstream(dir / "manifest.json") << m.dump();
      out.push_back(dir);
    }
    return out;
  }();
  return packs;
}

void Catalog(benchmark::State& state) {
  const auto& packs = installed_packs();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto c = ct::catalog();
          // 51 is the 50 packs written here plus the blank pack, so a pack that is dropped from
          // the catalog shows as an error rather than as a faster run. SkipWithError marks the run
          // but does not leave the lambda.
          if (!c || (*c)["packs"].size() != 51) state.SkipWithError("catalog failed");
          benchmark::DoNotOptimize(c);
        });
      },
      [&] {
        return seconds_of([&] {
          // The list holds the 50 written packs without the blank one, so the catalog side carries
          // one pack more.
          for (const auto& dir : packs) {
            auto m = ct::load_at(dir);
            if (!m) state.SkipWithError("pack does not load");
            benchmark::DoNotOptimize(m);
          }
        });
      });
}
BENCHMARK(Catalog)->Unit(benchmark::kMillisecond);

void BlankPackFonts(benchmark::State& state) {
  // Repeats the preparation of installed_packs, so this benchmark also works when it is run alone
  // through a filter.
  zorv::bench::bench_root();
  if (!ct::ensure_blank_pack()) std::abort();
  const auto dir = ct::root() / "zorv-blank";
  // Loaded once and untimed; both sides take their font list from it.
  auto manifest = ct::load_at(dir);
  if (!manifest) std::abort();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto f = ct::fonts(dir, manifest->fonts);
          if (!f) state.SkipWithError("fonts fail");
          benchmark::DoNotOptimize(f);
        });
      },
      [&] {
        return seconds_of([&] {
          // Holds the bytes of all the fonts until fontdb_exact gets them together in one call.
          std::vector<std::vector<std::uint8_t>> files;
          for (const auto& font : manifest->fonts) {
            std::ifstream in(dir / font.path, std::ios::binary);
            // A file that does not open yields an empty vector, which then fails the digest
            // comparison below.
            std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
            // Hashing comes before the move, which would leave bytes without its content.
            if (zorv::hash::sha256_hex(bytes) != font.sha256) state.SkipWithError("digest");
            files.push_back(std::move(bytes));
          }
          auto db = zorv::fontdb::fontdb_exact(files);
          benchmark::DoNotOptimize(db);
        });
      });
}
BENCHMARK(BlankPackFonts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
