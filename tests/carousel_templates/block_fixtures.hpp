#pragma once
// Shared by the block edit tests: the program's own Inter faces (400 and 700) as a render's font
// database and as the working manifest's fonts, and a pass set in them.

#include <cstdint>
#include <string>
#include <vector>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"

namespace zorv::carousel_templates::testing {

inline constexpr const char* kBlockFamily = "Inter 18pt";

inline const RenderFonts& inter_fonts() {
  static const RenderFonts made = [] {
    RenderFonts f;
    std::vector<std::vector<std::uint8_t>> files;
    for (const auto& carried : fontdb::blank_pack_font_files()) {
      if (carried.name != "regular" && carried.name != "bold") continue;
      files.emplace_back(carried.bytes.begin(), carried.bytes.end());
      for (auto& face : fontfaces::faces(files.back())) f.faces.push_back(std::move(face));
    }
    f.db = fontdb::fontdb_exact(files).db;
    return f;
  }();
  return made;
}

inline const std::vector<Font>& inter_pack_fonts() {
  static const std::vector<Font> fonts = {
      {.family = kBlockFamily, .path = "fonts/regular.ttf", .weight = 400},
      {.family = kBlockFamily, .path = "fonts/bold.ttf", .weight = 700},
  };
  return fonts;
}

inline Pass inter_pass(std::string id, float size, std::uint16_t weight = 400) {
  Pass p;
  p.id = std::move(id);
  p.font_path = weight == 700 ? "fonts/bold.ttf" : "fonts/regular.ttf";
  p.font_family = kBlockFamily;
  p.font_size = size;
  p.font_style = "normal";
  p.font_weight = weight;
  return p;
}

}  // namespace zorv::carousel_templates::testing
