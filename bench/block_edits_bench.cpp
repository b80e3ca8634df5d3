// Block edits of a rich source text block against the work they cannot avoid, timed alternately
// in one run (the "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/block_edits_bench
// The block: 100 lines, each drawn by its own slot in its own paint unit, given a new text of 100
// lines and 100 styled runs (the first four characters of each line in bold). RichBlockEdit runs
// apply_block_edits (rewrite, restyling, styled runs) over one expat parse of each unit's wrapped
// fragment with element and text handlers plus the range_markup calls of the same lines and
// runs: target <= 1.3.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/block_edits.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/text_slots.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"
#include "paired.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;

// Sets the number of slots, paint units, source lines, new lines and bold runs together, so the
// old and new text have the same line count.
constexpr int kLines = 100;
constexpr const char* kFamily = "Inter 18pt";

// Input shared by both timed sides. page.text_slots, units, new_lines and offsets run in parallel:
// entry i of each belongs to line i, and offsets[i] is the position where new_lines[i] begins in
// the whole edited text.
struct Fixture {
  ct::RenderFonts db;
  std::vector<ct::Font> fonts;
  ct::Page page;
  std::vector<ct::PaintUnit> units;
  std::map<std::string, ct::BlockEdit> edits;
  std::vector<std::string> new_lines;
  std::vector<std::uint64_t> offsets;
};

// The family, size and x set here are written out again in the unit markup of make_fixture, and
// font_path has to equal a path in its font list. Changing a value in one place only would leave
// the pass describing other text than the markup draws.
ct::Pass pass(const std::string& id, float y) {
  ct::Pass p;
  p.id = id;
  p.font_path = "fonts/regular.ttf";
  p.font_family = kFamily;
  p.font_size = 20;
  p.font_style = "normal";
  p.font_weight = 400;
  p.anchor_x = 40;
  p.baseline_y = y;
  return p;
}

Fixture make_fixture() {
  Fixture f;
  std::vector<std::vector<std::uint8_t>> files;
  for (const auto& carried : zorv::fontdb::blank_pack_font_files()) {
    // The block's style uses weight 400 and its runs use 700, so these two files are enough.
    if (carried.name != "regular" && carried.name != "bold") continue;
    files.emplace_back(carried.bytes.begin(), carried.bytes.end());
    for (auto& face : zorv::fontfaces::faces(files.back())) f.db.faces.push_back(std::move(face));
  }
  f.db.db = zorv::fontdb::fontdb_exact(files).db;
  f.fonts = {{.family = kFamily, .path = "fonts/regular.ttf", .weight = 400},
             {.family = kFamily, .path = "fonts/bold.ttf", .weight = 700}};

  std::string source, edited;
  nlohmann::json lines = nlohmann::json::array();
  std::vector<ct::TextRun> runs;
  for (int i = 0; i < kLines; ++i) {
    const std::string id = "line" + std::to_string(i);
    const float y = 60.0F + 24.0F * static_cast<float>(i);
    ct::Slot slot;
    slot.id = id;
    slot.passes = {pass(id + "-0", y)};
    f.page.text_slots.push_back(slot);

    const std::string old_line = "Source line number " + std::to_string(i) + " of the block";
    const std::string new_line = "Edited line " + std::to_string(i) + " with other words";
    const std::size_t start = source.size() + (i == 0 ? 0 : 1);
    if (i > 0) source += "\n";
    source += old_line;
    const std::size_t new_start = edited.size() + (i == 0 ? 0 : 1);
    if (i > 0) edited += "\n";
    edited += new_line;
    f.new_lines.push_back(new_line);
    f.offsets.push_back(new_start);
    runs.push_back({.start = new_start, .end = new_start + 4, .font_weight = 700});
    lines.push_back({{"source_range", {start, start + old_line.size()}},
                     {"slot_ids", {id}},
                     {"resolved_style",
                      {{"color", "#222222"}, {"font_family", kFamily}, {"font_weight", 400},
                       {"font_style", "normal"}, {"font_size_pt", 20}}}});

    ct::PaintUnit unit;
    unit.layer.id = id;
    unit.layer.kind = "text";
    unit.layer.text_block_id = "body";
    unit.markup = "<g transform=\"translate(0 0)\"><text font-family=\"Inter 18pt\" font-size=\"20\" fill=\"#222222\">"
                  "<tspan id=\"" + id + "-0\" x=\"40\" y=\"" + std::to_string(static_cast<int>(y)) + "\">" + old_line +
                  "</tspan></text></g>";
    f.units.push_back(unit);
  }
  f.page.text_blocks.push_back({{"id", "body"},
                                {"source_text", source},
                                {"mapping_status", "exact"},
                                {"edit_mode", "rich"},
                                {"lines", lines}});
  // The key is the text block's id, which each unit also carries as text_block_id. The colour
  // differs from the source's #222222, so the edit changes the style as well as the words.
  f.edits["body"] = ct::BlockEdit{.text = edited, .text_runs = runs, .color = "#1d3557"};
  return f;
}

// These handlers do very little but still use what expat reports: one for each start tag plus the
// length of each piece of text. Expat may deliver one text in several calls, and the sum is the
// same either way.
void XMLCALL count_start(void* data, const XML_Char*, const XML_Char**) { ++*static_cast<std::size_t*>(data); }
void XMLCALL count_end(void*, const XML_Char*) {}
void XMLCALL count_text(void* data, const XML_Char*, int len) { *static_cast<std::size_t*>(data) += len; }

void RichBlockEdit(benchmark::State& state) {
  const Fixture f = make_fixture();
  run_paired(
      state,
      [&] {
        // The copy is made outside seconds_of, so its cost is not in the measured work. Each call
        // starts from unedited units, because f is const.
        std::vector<ct::PaintUnit> units = f.units;
        return seconds_of([&] {
          auto ok = ct::apply_block_edits(units, "", f.page, f.edits, f.fonts, f.db);
          if (!ok) state.SkipWithError(ok.error().message().c_str());
          benchmark::DoNotOptimize(units);
        });
      },
      [&] {
        return seconds_of([&] {
          std::size_t count = 0;
          for (const ct::PaintUnit& unit : f.units) {
            const std::string doc = ct::wrapped::wrap(unit.markup);
            XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
            XML_SetUserData(parser, &count);
            XML_SetElementHandler(parser, count_start, count_end);
            XML_SetCharacterDataHandler(parser, count_text);
            // XML_TRUE marks the last buffer, so a document that ends too early is an error too.
            // SkipWithError does not leave the lambda, so the parser is freed below on failure as
            // well.
            if (XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) {
              state.SkipWithError("expat refused a unit");
            }
            XML_ParserFree(parser);
          }
          const auto& runs = f.edits.at("body").text_runs;
          for (std::size_t i = 0; i < f.new_lines.size(); ++i) {
            auto m = ct::range_markup(f.new_lines[i], f.offsets[i], f.page.text_slots[i].passes[0], runs, 1, 0,
                                      f.fonts, f.db);
            if (!m) state.SkipWithError(m.error().message().c_str());
            benchmark::DoNotOptimize(m);
          }
          benchmark::DoNotOptimize(count);
        });
      });
}
BENCHMARK(RichBlockEdit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
