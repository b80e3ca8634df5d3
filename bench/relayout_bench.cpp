// Source text set anew and page clips dropped, against the work they cannot avoid, timed
// alternately in one run (the "ratio" counter). Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/relayout_bench
// UniformBlockEdit: apply_block_edits of a uniform block given a 19,799-byte paragraph of 3,300
// words, against svg_layer_boxes of the same 3,300 candidate documents the wrapping measures
// (one per word): target <= 1.2.
// ViewportClips: without_viewport_clip of a unit holding 1,000 clip references against
// definitions of 1,000 clip paths (half of them page-sized), against one expat parse of each
// wrapped fragment with element and text handlers: target <= 1.3.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_render/rasterize.hpp"
#include "carousel_templates/block_edits.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/relayout.hpp"
#include "carousel_templates/viewport_clip.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"
#include "paired.hpp"

namespace {

using zorv::bench::run_paired;
using zorv::bench::seconds_of;
namespace ct = zorv::carousel_templates;

// The markup in make_block spells this name out again, so a change here must be made there too.
constexpr const char* kFamily = "Inter 18pt";
// With five letters a word and single spaces between, the text comes to 3,300 * 5 + 3,299 = 19,799
// bytes.
constexpr int kWords = 3300;

struct BlockFixture {
  ct::RenderFonts db;
  std::vector<ct::Font> fonts;
  ct::Page page;
  std::vector<ct::PaintUnit> units;
  std::map<std::string, ct::BlockEdit> edits;
  std::vector<std::string> candidates;  // the measuring documents, in the order they are measured
};

// Builds a page with one text block, makes one untimed edit and derives the yardstick's documents
// from its result. When that edit fails, candidates stays empty, which UniformBlockEdit catches by
// comparing their number with kWords.
BlockFixture make_block() {
  BlockFixture f;
  std::vector<std::vector<std::uint8_t>> files;
  for (const auto& carried : zorv::fontdb::blank_pack_font_files()) {
    if (carried.name != "regular") continue;
    files.emplace_back(carried.bytes.begin(), carried.bytes.end());
    for (auto& face : zorv::fontfaces::faces(files.back())) f.db.faces.push_back(std::move(face));
  }
  f.db.db = zorv::fontdb::fontdb_exact(files).db;
  f.fonts = {{.family = kFamily, .path = "fonts/regular.ttf", .weight = 400}};

  // The pass describes the same text as the markup further down: its id is the tspan's id, and the
  // anchor (40, 60), the size and the family agree with the attributes there.
  ct::Pass pass;
  pass.id = "body-0";
  pass.font_path = "fonts/regular.ttf";
  pass.font_family = kFamily;
  pass.font_size = 20;
  pass.font_style = "normal";
  pass.font_weight = 400;
  pass.anchor_x = 40;
  pass.baseline_y = 60;
  ct::Slot slot;
  slot.id = "body";
  slot.passes = {pass};
  f.page.view_box = {0, 0, 810, 1012.5F};
  f.page.text_slots = {slot};
  // The block, its slot and the paint unit are tied by the id "body". The source range {0, 4}
  // spans the four letters of "Body".
  f.page.text_blocks.push_back(
      {{"id", "body"},
       {"source_text", "Body"},
       {"mapping_status", "exact"},
       {"editable", true},
       {"bounds_page", {40, 40, 700, 900}},
       {"lines",
        {{{"source_range", {0, 4}},
          {"slot_ids", {"body"}},
          {"matrix", {1, 0, 0, 1, 0, 0}},
          {"resolved_style",
           {{"color", "#222222"}, {"font_family", kFamily}, {"font_weight", 400}, {"font_style", "normal"},
            {"font_size_pt", 20}}}}}}});
  ct::PaintUnit unit;
  unit.layer.id = "body";
  unit.layer.kind = "text";
  unit.layer.text_block_id = "body";
  unit.markup = R"(<text font-family="Inter 18pt" font-size="20"><tspan id="body-0" x="40" y="60">Body</tspan></text>)";
  f.units = {unit};

  std::string text;
  // A fixed seed gives the same words in every run. The product wraps modulo 2^32, and the letter
  // comes from the upper 16 bits because the low bits of such a generator repeat after short
  // periods. The first step gives 3,429,651,764, whose upper half is 52,332; modulo 26 that is 20,
  // the letter u.
  std::uint32_t seed = 7;
  for (int i = 0; i < kWords; ++i) {
    if (i > 0) text += ' ';
    for (int j = 0; j < 5; ++j) {
      seed = seed * 1103515245u + 12345u;
      text += static_cast<char>('a' + (seed >> 16) % 26);
    }
  }
  f.edits["body"] = ct::BlockEdit{.text = text};

  // The candidates the wrapping measures, read back from its lines: each line's word prefixes,
  // the first word of every later line measured after the line before it.
  std::vector<ct::PaintUnit> units = f.units;
  // The edit works on a copy, so f.units still holds "Body" when the timed passes start from it.
  if (!ct::apply_block_edits(units, "", f.page, f.edits, f.fonts, f.db)) return f;
  const std::string& m = units.front().markup;
  std::vector<std::string> lines;
  // Each text-anchor attribute marks one laid-out line, whose text runs from the end of that tag
  // to the next '<'. Plain searching is enough because the words hold only the letters a to z, so
  // nothing in them is escaped.
  for (std::size_t at = m.find("text-anchor="); at != std::string::npos; at = m.find("text-anchor=", at + 1)) {
    const std::size_t begin = m.find('>', at) + 1;
    lines.push_back(m.substr(begin, m.find('<', begin) - begin));
  }
  std::string previous;
  for (const std::string& line : lines) {
    std::string prefix;
    // The <= together with end + 1 ends the loop: after the last word end is line.size(), so start
    // passes it.
    for (std::size_t start = 0; start <= line.size();) {
      const std::size_t end = std::min(line.find(' ', start), line.size());
      const std::string word = line.substr(start, end - start);
      // The first word of a later line is measured behind the whole line before it, the attempt
      // that did not fit. Lines "aa bb" and "cc dd" give "aa", "aa bb", "aa bb cc" and "cc dd":
      // four words, four candidates, and "cc" is not measured alone.
      const std::string candidate =
          prefix.empty() ? (previous.empty() ? word : previous + " " + word) : prefix + " " + word;
      f.candidates.push_back(ct::wrap_measurement_svg(kFamily, 20, 400, "normal", candidate));
      prefix = prefix.empty() ? word : prefix + " " + word;
      start = end + 1;
    }
    previous = line;
  }
  return f;
}

void UniformBlockEdit(benchmark::State& state) {
  const BlockFixture f = make_block();
  // Unless there is one candidate per word, the yardstick would measure other work than the
  // wrapping does and the ratio would mean nothing, so the case is skipped.
  if (f.candidates.size() != kWords) {
    state.SkipWithError("the candidates do not match the words");
    return;
  }
  const ct::SvgOptions opts = ct::options(f.db);
  static const std::string kIds[] = {"wrap"};
  run_paired(
      state,
      [&] {
        // The edit changes the units in place, so each pass needs a new copy. It is made outside
        // seconds_of and is not timed.
        std::vector<ct::PaintUnit> units = f.units;
        return seconds_of([&] {
          auto ok = ct::apply_block_edits(units, "", f.page, f.edits, f.fonts, f.db);
          if (!ok) state.SkipWithError(ok.error().message().c_str());
          benchmark::DoNotOptimize(units);
        });
      },
      [&] {
        return seconds_of([&] {
          for (const std::string& doc : f.candidates) {
            auto boxes = zorv::board_render::svg_layer_boxes(doc, opts.fonts, kIds);
            if (!boxes) state.SkipWithError("a candidate did not parse");
            benchmark::DoNotOptimize(boxes);
          }
        });
      });
  state.counters["measurements"] = static_cast<double>(f.candidates.size());
}
BENCHMARK(UniformBlockEdit)->Unit(benchmark::kMillisecond)->Iterations(4);

// The user data is the count shared by the handlers: one per element, plus the bytes of its text.
// Expat may deliver one text in several calls, which leaves the sum unchanged.
void XMLCALL count_start(void* data, const XML_Char*, const XML_Char**) { ++*static_cast<std::size_t*>(data); }
// Does nothing, but while it is registered expat still makes a call for each end tag.
void XMLCALL count_end(void*, const XML_Char*) {}
void XMLCALL count_text(void* data, const XML_Char*, int len) { *static_cast<std::size_t*>(data) += len; }

// Both strings are built once, before timing. Clips with an even number are 1080 wide and 1350
// high, the page size passed to without_viewport_clip; odd ones are 1000 wide. Thus clip0 covers
// the page and clip1 does not, and each clip is referenced by exactly one group.
void ViewportClips(benchmark::State& state) {
  std::string defs = "<defs>", unit = "<g>";
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "clip" + std::to_string(i);
    defs += "<clipPath id=\"" + id + "\"><path d=\"M0 0H" + (i % 2 == 0 ? "1080" : "1000") + "V1350H0Z\"/></clipPath>";
    unit += "<g clip-path=\"url(#" + id + ")\" fill=\"#000\"><text x=\"10\" y=\"" + std::to_string(i) + "\">Line " +
            std::to_string(i) + "</text></g>";
  }
  defs += "</defs>";
  unit += "</g>";
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto out = ct::without_viewport_clip(defs, unit, 1080, 1350);
          if (!out) state.SkipWithError(out.error().message().c_str());
          benchmark::DoNotOptimize(out);
        });
      },
      [&] {
        return seconds_of([&] {
          std::size_t count = 0;
          for (const std::string* fragment : {&defs, &unit}) {
            // The wrapping is inside the timed part, so its cost counts towards the yardstick
            // along with the parse.
            const std::string doc = ct::wrapped::wrap(*fragment);
            // Each fragment gets its own parser, since one that has finished a document takes no
            // second one without a reset.
            XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
            XML_SetUserData(parser, &count);
            XML_SetElementHandler(parser, count_start, count_end);
            XML_SetCharacterDataHandler(parser, count_text);
            // XML_TRUE marks this buffer as the last, so an element left open is reported as an
            // error here.
            if (XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) {
              state.SkipWithError("expat refused a fragment");
            }
            XML_ParserFree(parser);
          }
          benchmark::DoNotOptimize(count);
        });
      });
}
BENCHMARK(ViewportClips)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
