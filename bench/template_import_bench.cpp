// The template editor document and pack import against the work they cannot avoid, timed
// alternately in one run (the "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/template_import_bench
// EditorDocument: editor_document_with_image_slots of the blank pack's portrait page without
// edits, over the render pipeline's stages for the same selection (get, project_fonts, the page
// read and validate_page, text and image replacements, editable_units and assemble_units) plus
// reading and Base64 of the five font files (target <= 1.3).
// ImportNewPack: import_pack of a new pack of 300 MiB (four pages of 75 MiB and one font), over
// its verification (load_at, project_fonts, each page read and validate_page) plus one durable
// copy of each file of the pack (copy_atomic: read, write, flush, rename) (target <= 1.2).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/editor_document.hpp"
#include "carousel_templates/image_replace.hpp"
#include "carousel_templates/pack_import.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection_maps.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/hash.hpp"
#include "fonts/fontdb.hpp"
#include "paired.hpp"
#include "store/fsutil.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;
namespace fs = std::filesystem;

// The stream opens at its end, so tellg gives the byte count and the string gets its full size
// before a single read fills it. Binary mode keeps the bytes as stored: page text goes on to
// validate_page and font bytes to Base64.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

void EditorDocument(benchmark::State& state) {
  zorv::bench::bench_root();
  // The pack has to be installed before the timing starts, as both sides read its files in each
  // step.
  if (!ct::ensure_blank_pack()) std::abort();
  const fs::path dir = ct::root() / "zorv-blank";
  ct::Selection sel;
  sel.pack_id = "zorv-blank";
  sel.page_id = "portrait";
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto doc = ct::editor_document_with_image_slots(sel, std::nullopt, false);
          if (!doc) state.SkipWithError("document");
          benchmark::DoNotOptimize(doc);
        });
      },
      [&] {
        return seconds_of([&] {
          auto manifest = ct::get(sel.pack_id);
          if (!manifest) state.SkipWithError("get");
          auto working = ct::project_fonts(dir, *manifest, std::nullopt);
          if (!working) state.SkipWithError("fonts");
          // The tool finds its page by the id in sel, while the yardstick takes it by position.
          // Entry 1 has to be the "portrait" page, or the ratio would compare two different pages.
          const ct::Page& page = manifest->pages[1];
          const std::string source = slurp(dir / page.svg);
          if (!ct::validate_page(source, page, working->manifest, *working->fonts)) state.SkipWithError("validate");
          auto text = ct::replace_copy(source, page.text_slots, ct::source_text_replacements(sel), *working->fonts);
          auto replaced = ct::replace_images(*text, ct::source_image_replacements(sel), std::nullopt);
          // Takes the untouched source beside the replaced text, which is why source is kept after
          // replace_copy instead of being overwritten.
          auto units = ct::editable_units(source, *replaced, page, *working->fonts);
          if (!units) state.SkipWithError("units");
          auto svg = ct::assemble_units(page, units->defs, units->units, sel.layer_edits);
          std::string encoded;
          // slurp runs inside the timed lambda, so both the reading and the encoding of each font
          // count towards the yardstick.
          for (const ct::Font& font : manifest->fonts) encoded += zorv::hash::base64_encode(slurp(dir / font.path));
          benchmark::DoNotOptimize(svg);
          benchmark::DoNotOptimize(encoded);
        });
      });
}
BENCHMARK(EditorDocument)->Unit(benchmark::kMillisecond);

// A page of `bytes` whose body is one long comment of varied text, so that validation reads,
// parses and hashes all of it.
std::string big_page(std::size_t bytes, int seed) {
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 810 1012.5"><rect id="bg" width="810" height="1012.5"/><!--)";
  const std::string tail = "--></svg>";
  svg.reserve(bytes);
  // A xorshift generator needs a state other than zero, since zero would only yield zero again.
  // The constant keeps the state nonzero for the seeds 0 to 3 used here, and each seed gives a
  // page with its own text and hash.
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  // One byte is added per turn, so the finished page is exactly `bytes` long when that exceeds the
  // opening markup plus the tail; a smaller value gives just those two.
  while (svg.size() + tail.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the letters a to z are written, so the text can never contain the "--" that would end
    // the XML comment early.
    svg.push_back(static_cast<char>('a' + x % 26));
  }
  return svg + tail;
}

fs::path write_big_pack() {
  const fs::path dir = zorv::bench::bench_root() / "source" / "big";
  const auto inter = zorv::fontdb::blank_pack_font_files()[0].bytes;
  const std::string font(reinterpret_cast<const char*>(inter.data()), inter.size());
  if (!zorv::fsutil::write_atomic(dir / "fonts" / "regular.ttf", font)) std::abort();
  nlohmann::json pages = nlohmann::json::array();
  nlohmann::json checked = nlohmann::json::array();
  for (int i = 0; i < 4; ++i) {
    // Four times 75 MiB is 314572800 bytes, or 300 MiB. Each page gives up a quarter of the font's
    // size and 4096 bytes, so pages and font together come to about 300 MiB less 16 KiB, which
    // leaves room for the manifest.
    const std::string svg = big_page((75u << 20) - font.size() / 4 - 4096, i);
    const std::string path = "pages/p" + std::to_string(i) + ".svg";
    if (!zorv::fsutil::write_atomic(dir / path, svg)) std::abort();
    // The inner braces round the slice make "slices" an array of one object. Its pixel size is the
    // view box times 4/3: 810 becomes 1080 and 1012.5 becomes 1350.
    pages.push_back({{"source_page", i + 1},
                     {"id", "p" + std::to_string(i)},
                     {"svg", path},
                     {"view_box", {0, 0, 810, 1012.5}},
                     {"text_slots", nlohmann::json::array()},
                     {"slices", {{{"index", 0}, {"view_box", {0, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}}}}});
    // The hash is of the same string that was written, and "page" repeats the source_page number
    // above. A change to the page text after this point would leave the manifest with a stale
    // hash.
    checked.push_back({{"page", i + 1}, {"svg_sha256", zorv::hash::sha256_hex(svg)}, {"passed", true}});
  }
  const nlohmann::json manifest = {
      {"schema_version", 1},
      {"pack_id", "big"},
      {"name", "Big"},
      {"source_page_count", 4},
      {"fonts",
       {{{"family", "Inter 18pt"}, {"path", "fonts/regular.ttf"}, {"sha256", zorv::hash::sha256_hex(font)},
         {"weight", 400}, {"italic", false}}}},
      {"pages", pages},
      {"verification", {{"status", "verified"}, {"checked_pages", checked}, {"compilation_errors", nlohmann::json::array()}}}};
  if (!zorv::fsutil::write_atomic(dir / "manifest.json", manifest.dump(2))) std::abort();
  return dir;
}

void ImportNewPack(benchmark::State& state) {
  const fs::path source = write_big_pack();
  const fs::path installed = ct::root() / "big";
  const fs::path scratch = zorv::bench::bench_root() / "scratch";
  auto listed = ct::load_at(source);
  if (!listed) std::abort();
  // Paths relative to the pack folder, so that one list serves for the size counter and for both
  // ends of each copy.
  std::vector<std::string> files = {"manifest.json"};
  for (const auto& f : listed->fonts) files.push_back(f.path);
  for (const auto& p : listed->pages) files.push_back(p.svg);
  std::uint64_t total = 0;
  for (const auto& f : files) total += fs::file_size(source / f);
  state.counters["MiB"] = static_cast<double>(total) / (1 << 20);
  run_paired(
      state,
      [&] {
        // Removed before seconds_of starts, so the deletion is untimed and each step imports a
        // pack that is not there yet.
        fs::remove_all(installed);
        return seconds_of([&] {
          auto imported = ct::import_pack(source.string());
          if (!imported) state.SkipWithError(imported.error().message().c_str());
        });
      },
      [&] {
        // Cleared untimed as well, so that each step copies into an empty place, as the import
        // does.
        fs::remove_all(scratch);
        return seconds_of([&] {
          // Loaded again inside the timing, since the earlier load_at only served to list the
          // files.
          auto manifest = ct::load_at(source);
          auto working = ct::project_fonts(source, *manifest, std::nullopt);
          if (!working) state.SkipWithError("fonts");
          for (const ct::Page& page : manifest->pages) {
            const std::string text = slurp(source / page.svg);
            if (!ct::validate_page(text, page, *manifest, *working->fonts)) state.SkipWithError("validate");
          }
          // The copies start from the files on disk and not from the text read above, so each page
          // is read twice in this yardstick: once to validate, once to copy.
          for (const std::string& f : files) {
            if (!zorv::fsutil::copy_atomic(source / f, scratch / f)) state.SkipWithError("copy");
          }
        });
      });
  fs::remove_all(installed);
  fs::remove_all(scratch);
}
// A fixed count keeps the library from calling the function several times to find one, which would
// write the 300 MiB source pack anew on each call.
BENCHMARK(ImportNewPack)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
