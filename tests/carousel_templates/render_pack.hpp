#pragma once
// Shared by the render, thumbnail and template tool tests: a pack installed under the templates
// root from page SVG texts, with the program's own Inter face as its one font and a visual check
// recording each page's digest, and the PNG facts Pillow reads from rendered frames.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "core/hash.hpp"
#include "fonts/fontdb.hpp"
#include "pack_helpers.hpp"
#include "support/python_oracle.hpp"

namespace zorv::carousel_templates::testing {

struct FixturePage {
  std::string id;
  std::string svg;
  std::array<float, 4> view_box{0, 0, 810, 1012.5F};
  std::vector<std::array<float, 4>> slices{{0, 0, 810, 1012.5F}};
  nlohmann::json text_slots = nlohmann::json::array();
  nlohmann::json text_blocks = nlohmann::json::array();
};

inline constexpr const char* kInter = "Inter 18pt";
inline constexpr const char* kSvgOpen =
    R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )";

// A one-pass slot "<id>" set in Inter 400 at 40 units, its line at (60, 200) in a roomy box.
inline nlohmann::json one_line_slot(const std::string& id, const std::string& text,
                                    const std::string& font_path = "fonts/regular.ttf",
                                    const std::string& family = kInter) {
  return {{"id", id},
          {"text", text},
          {"replacement_supported", true},
          {"passes",
           {{{"id", id + "-0"},
             {"font_path", font_path},
             {"font_family", family},
             {"font_size", 40},
             {"font_style", "normal"},
             {"font_weight", 400},
             {"max_width", 700},
             {"anchor_x", 60},
             {"baseline_y", 200},
             {"bounds_local", {40, 100, 770, 260}}}}}};
}

// The `text` element of one_line_slot.
inline std::string one_line_text(const std::string& id, const std::string& text,
                                 const std::string& family = kInter) {
  return "<text font-family=\"" + family + "\" font-size=\"40\" fill=\"#112233\"><tspan id=\"" + id +
         "-0\" x=\"60\" y=\"200\">" + text + "</tspan></text>";
}

// The pack's files written into `dir` (a pack folder anywhere).
inline void write_pack(const std::filesystem::path& dir, const std::string& pack_id,
                       const std::vector<FixturePage>& pages) {
  const auto inter = fontdb::blank_pack_font_files()[0].bytes;
  const std::string font(reinterpret_cast<const char*>(inter.data()), inter.size());
  write_file(dir / "fonts" / "regular.ttf", font);
  nlohmann::json listed = nlohmann::json::array();
  nlohmann::json checked = nlohmann::json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const FixturePage& p = pages[i];
    const std::string path = "pages/" + p.id + ".svg";
    write_file(dir / path, p.svg);
    nlohmann::json slices = nlohmann::json::array();
    for (std::size_t j = 0; j < p.slices.size(); ++j) {
      const auto& s = p.slices[j];
      slices.push_back({{"index", j},
                        {"view_box", {s[0], s[1], s[2], s[3]}},
                        {"pixels_96dpi", {s[2] * 4.0F / 3.0F, s[3] * 4.0F / 3.0F}}});
    }
    listed.push_back({{"source_page", i + 1},
                      {"id", p.id},
                      {"svg", path},
                      {"view_box", {p.view_box[0], p.view_box[1], p.view_box[2], p.view_box[3]}},
                      {"text_slots", p.text_slots},
                      {"text_blocks", p.text_blocks},
                      {"slices", slices}});
    checked.push_back({{"page", i + 1}, {"svg_sha256", hash::sha256_hex(p.svg)}, {"passed", true}});
  }
  const nlohmann::json manifest = {
      {"schema_version", 1},
      {"pack_id", pack_id},
      {"name", "Fixture " + pack_id},
      {"source_page_count", pages.size()},
      {"fonts",
       {{{"family", kInter}, {"path", "fonts/regular.ttf"}, {"sha256", hash::sha256_hex(font)}, {"weight", 400},
         {"italic", false}}}},
      {"pages", listed},
      {"verification",
       {{"status", "verified"}, {"checked_pages", checked}, {"compilation_errors", nlohmann::json::array()}}}};
  write_file(dir / "manifest.json", manifest.dump(2));
}

inline void install_pack(const std::string& pack_id, const std::vector<FixturePage>& pages) {
  write_pack(root() / pack_id, pack_id, pages);
}

// What Pillow reads of each PNG (given as bytes): [width, height, mode, [r, g, b, a] at each
// asked point].
inline nlohmann::json png_facts(const std::vector<std::string>& pngs,
                                const std::vector<std::array<int, 2>>& points) {
  static const char* kScript = R"(
import base64, io, json, sys
from PIL import Image
req = json.loads(sys.stdin.read())
out = []
for data in req["pngs"]:
    im = Image.open(io.BytesIO(base64.b64decode(data)))
    im.load()
    px = [list(im.getpixel((min(x, im.width - 1), min(y, im.height - 1)))) for x, y in req["points"]]
    out.append([im.width, im.height, im.mode, px])
print(json.dumps(out))
)";
  nlohmann::json req = {{"pngs", nlohmann::json::array()}, {"points", nlohmann::json::array()}};
  for (const std::string& png : pngs) req["pngs"].push_back(hash::base64_encode(png));
  for (const auto& p : points) req["points"].push_back({p[0], p[1]});
  return nlohmann::json::parse(test::python_oracle(kScript, req.dump()), nullptr, false);
}

}  // namespace zorv::carousel_templates::testing
