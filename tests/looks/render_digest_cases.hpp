/*
 * Turns fixed inputs into lines of text that hold SHA-256 digests, so that a change in the
 * rendered bytes shows up as a changed line. The caller names a project and has install() write
 * the fixture pack under the templates root and the added picture into the directory it is given.
 * Then frame_digests() renders the selections of cases() straight to frames, while tool_digests()
 * goes through the tool handlers and stores carousels in the project on its way. Both select pages
 * of the fixture pack, so it has to be on disk first, and both keep a fixed order of lines.
 */
#pragma once
// The renders whose bytes are pinned by stored digests: the blank pack's three pages at the scales
// of slides, previews and thumbnails, a fixture pack "digest" (a photo, a gradient, a translucent
// shape and a headline in Inter; a strip of three slices), and the blank square page with a layer
// copy, a curved added title, a cropped added picture and a group. Each case's frames are written
// with both encodings, so that a change of the encoding a tool picks leaves each digest as it was.
// Needs only the product's libraries: the digests can be taken from any build.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_render/raster.hpp"
#include "carousel/records.hpp"
#include "carousel/slides.hpp"
#include "carousel/store.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "core/hash.hpp"
#include "fonts/fontdb.hpp"
#include "looks/carousel_export.hpp"
#include "looks/carousel_slides_render.hpp"
#include "looks/carousel_template_tools.hpp"
#include "registry/projects.hpp"

namespace zorv::carousel_templates::digest_cases {

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  // The directories come first because an output stream does not create them. The stream is a
  // temporary, so the file is flushed and closed when the statement ends and can be read back at
  // once. Binary mode keeps line ends as they are on every platform.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A 64 x 48 picture of two colour ramps, as PNG.
inline std::string ramp_png() {
  board_render::Raster r;
  r.width = 64;
  r.height = 48;
  for (std::uint32_t y = 0; y < r.height; ++y) {
    for (std::uint32_t x = 0; x < r.width; ++x) {
      // The factors keep each channel inside a byte without wrapping: at the last pixel, x = 63
      // and y = 47, red is 252, green is 235 and blue is 129. Alpha stays 255, so the picture is
      // opaque.
      r.pixels.insert(r.pixels.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                                       static_cast<std::uint8_t>(255 - x * 2), 255});
    }
  }
  return r.to_png();
}

// The pack "digest" under the templates root, and the picture "ramp.png" in `images`.
inline void install(const std::filesystem::path& images) {
  put(images / "ramp.png", ramp_png());
  const std::filesystem::path dir = root() / "digest";
  const auto inter = fontdb::blank_pack_font_files()[0].bytes;
  // The font is copied with its length given, because its bytes may include zeros that would end a
  // plain C string. The same string is written to disk and hashed for the manifest, so the two
  // agree.
  const std::string font(reinterpret_cast<const char*>(inter.data()), inter.size());
  put(dir / "fonts/regular.ttf", font);
  const std::string open =
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )";
  // The photo sits inside the page as a data URI, so the cover's SVG does not depend on the copy
  // of ramp.png written above, which serves the added picture of the layered case.
  const std::string photo = "data:image/png;base64," + hash::base64_encode(ramp_png());
  const auto headline = [](const std::string& id, int x) {
    return R"(<text font-family="Inter 18pt" font-size="40" fill="#112233"><tspan id=")" + id + R"(-0" x=")" +
           std::to_string(x) + R"(" y="200">Digest headline</tspan></text>)";
  };
  // A slot describes the headline drawn by the lambda above, so both must be called with the same
  // id and x. With "headline" and 60, the pass id "headline-0" matches the tspan, the anchor is 60
  // on the baseline 200, and the bounds run from 40 to 770 across and from 100 to 260 down.
  const auto slot = [](const std::string& id, int x) {
    return nlohmann::json{{"id", id},
                          {"text", "Digest headline"},
                          {"replacement_supported", true},
                          {"passes",
                           {{{"id", id + "-0"}, {"font_path", "fonts/regular.ttf"}, {"font_family", "Inter 18pt"},
                             {"font_size", 40}, {"font_style", "normal"}, {"font_weight", 400}, {"max_width", 700},
                             {"anchor_x", x}, {"baseline_y", 200}, {"bounds_local", {x - 20, 100, x + 710, 260}}}}}};
  };
  struct Page {
    std::string id;
    std::string svg;
    float width;
    int slices;
    nlohmann::json slots;
  };
  // The gradient rectangle needs the longer raw string delimiter: its fill ends in a bracket
  // followed by a quote, which would close a plain raw string early. In the strip the headline
  // starts at x = 860, inside the second slice, which covers 810 to 1620.
  const std::vector<Page> pages = {
      {"cover",
       open + R"(viewBox="0 0 810 1012.5"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">)"
              R"(<stop offset="0" stop-color="#f4d03f"/><stop offset="1" stop-color="#16a085"/></linearGradient></defs>)"
              R"svg(<rect width="810" height="1012.5" fill="url(#g)"/>)svg"
              R"(<circle cx="405" cy="640" r="220" fill="#ffffff" opacity="0.45"/>)"
              R"(<image id="photo" x="300" y="520" width="320" height="240" href=")" +
           photo + R"("/>)" + headline("headline", 60) + "</svg>",
       810, 1, nlohmann::json::array({slot("headline", 60)})},
      {"strip",
       open + R"(viewBox="0 0 2430 1012.5"><rect width="810" height="1012.5" fill="#c0392b"/>)"
              R"(<rect x="810" width="810" height="1012.5" fill="#27ae60"/>)"
              R"(<rect x="1620" width="810" height="1012.5" fill="#2980b9"/>)"
              R"(<path d="M0 900 C 600 600, 1800 1200, 2430 700" stroke="#ffffff" stroke-width="24" fill="none"/>)" +
           headline("headline", 860) + "</svg>",
       2430, 3, nlohmann::json::array({slot("headline", 860)})},
  };
  nlohmann::json listed = nlohmann::json::array();
  nlohmann::json checked = nlohmann::json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Page& p = pages[i];
    put(dir / ("pages/" + p.id + ".svg"), p.svg);
    nlohmann::json cut = nlohmann::json::array();
    // Slices are cut side by side in page units: a strip of width 2430 gives three windows that
    // start at 0, 810 and 1620. Each is 810 by 1012.5 units and maps to 1080 by 1350 pixels, a
    // factor of 4/3 both ways.
    for (int s = 0; s < p.slices; ++s) {
      cut.push_back({{"index", s}, {"view_box", {810 * s, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}});
    }
    listed.push_back({{"source_page", i + 1}, {"id", p.id}, {"svg", "pages/" + p.id + ".svg"},
                      {"view_box", {0, 0, p.width, 1012.5}}, {"text_slots", p.slots},
                      {"text_blocks", nlohmann::json::array()}, {"slices", cut}});
    // The hash is taken from the same string that was written to the page file, so any edit of the
    // SVG text above carries its checksum along. Pages are numbered from 1 here and in the list of
    // pages.
    checked.push_back({{"page", i + 1}, {"svg_sha256", hash::sha256_hex(p.svg)}, {"passed", true}});
  }
  const nlohmann::json manifest = {
      {"schema_version", 1}, {"pack_id", "digest"}, {"name", "Digest"}, {"source_page_count", pages.size()},
      {"fonts", {{{"family", "Inter 18pt"}, {"path", "fonts/regular.ttf"}, {"sha256", hash::sha256_hex(font)},
                  {"weight", 400}, {"italic", false}}}},
      {"pages", listed},
      {"verification", {{"status", "verified"}, {"checked_pages", checked}, {"compilation_errors", nlohmann::json::array()}}}};
  put(dir / "manifest.json", manifest.dump(2));
}

struct Case {
  std::string name;
  Selection selection;
  float scale;
  bool with_project;
};

inline Selection page(const std::string& pack, const std::string& id) {
  Selection s;
  s.pack_id = pack;
  s.page_id = id;
  return s;
}

inline std::vector<Case> cases() {
  // The list holds 14 cases: three blank pages at three scales, four of the digest pack and one
  // layered page. With two encodings each, frame_digests() gives 28 lines. Names, scales and order
  // all reach those lines, so changing any of them changes the output even when the pixels stay
  // the same.
  std::vector<Case> out;
  for (const char* id : {"square", "portrait", "story"}) {
    for (const auto& [tag, scale] : {std::pair{"slide", 1.0F}, std::pair{"preview", 1.0F / 3.0F},
                                     std::pair{"thumbnail", 0.125F}}) {
      out.push_back({std::string("blank ") + id + " " + tag, page("zorv-blank", id), scale, false});
    }
  }
  Selection cover = page("digest", "cover");
  out.push_back({"digest cover slide", cover, 1.0F, true});
  // The first cover case was pushed as a copy, so it keeps the pack's own headline; the
  // replacement affects the two cases pushed after this line.
  cover.replacements = {{"headline", "Launch day"}};
  out.push_back({"digest cover replaced slide", cover, 1.0F, true});
  out.push_back({"digest cover replaced preview", cover, 1.0F / 3.0F, true});
  Selection strip = page("digest", "strip");
  strip.replacements = {{"headline", "Three slices"}};
  out.push_back({"digest strip slide", strip, 1.0F, true});

  Selection layered = page("zorv-blank", "square");
  AddedLayer title;
  title.id = "user-title";
  title.kind = "text";
  title.bounds = {60, 80, 690, 160};
  title.text = "Curved headline";
  title.curve = 24;
  title.alignment = "center";
  title.font_size = 60;
  AddedLayer picture;
  picture.id = "user-photo";
  picture.kind = "image";
  picture.bounds = {105, 405, 600, 300};
  picture.asset_filename = "ramp.png";
  layered.added_layers = {title, picture};
  // From here on layers are addressed by id. The copy takes the id "user-copy-bg", and the edits,
  // the group and the crop refer to that id or to those of the added layers, so renaming one means
  // renaming it everywhere in this case.
  layered.layer_copies = {{"user-copy-bg", "background"}};
  LayerEdit moved;
  moved.dx = 400;
  moved.opacity = 0.5F;
  layered.layer_edits = {{"user-copy-bg", moved}, {"user-title", LayerEdit{.dy = 12}}};
  layered.groups = {{"header", "Header", {"background", "user-copy-bg", "user-title"}}};
  layered.image_crops = {{"user-photo", {0.25F, 0, 0.5F, 1}}};
  out.push_back({"blank square layered slide", layered, 1.0F, true});
  return out;
}

// One line per case and encoding: "<name> fast|small: <sha256 of each frame, comma-separated>",
// or the render's error text in place of the digests.
inline std::vector<std::string> frame_digests(const std::string& project) {
  std::vector<std::string> out;
  for (const Case& c : cases()) {
    for (const auto& [tag, png] : {std::pair{"fast", FramePng::Fast}, std::pair{"small", FramePng::Small}}) {
      // Blank pages are rendered with no project at all. The view points into the caller's string,
      // which outlives the render call.
      const std::optional<std::string_view> p =
          c.with_project ? std::optional<std::string_view>(project) : std::nullopt;
      auto frames = render_scaled(c.selection, p, c.scale, png);
      std::string line = c.name + " " + tag + ":";
      // A failed render becomes a line of its own and the loop goes on, so one broken case does
      // not hide the digests of the others.
      if (!frames) {
        line += " error " + frames.error().message();
      } else {
        for (std::size_t i = 0; i < frames->size(); ++i) {
          // The first digest follows a space and later ones a comma, so three frames read "digest
          // strip slide fast: a,b,c".
          line += (i ? "," : " ") + hash::sha256_hex((*frames)[i].png);
        }
      }
      out.push_back(std::move(line));
    }
  }
  return out;
}

// The files the tools write, one line each: render_carousel_slides of a deck of the cover and the
// three slices of the strip (each slide's file), render_carousel_template's preview of the cover
// (its frame) and export of both pages (each saved file, in slide order), and export_carousel of
// the rendered deck as PNG frames and as one PDF. `project` holds `images`; install() has run.
inline std::vector<std::string> tool_digests(const std::string& project) {
  namespace fs = std::filesystem;
  using Json = nlohmann::json;
  std::vector<std::string> out;
  const auto file_digest = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return hash::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  Selection cover = page("digest", "cover");
  cover.replacements = {{"headline", "Launch day"}};
  Selection strip = page("digest", "strip");
  strip.replacements = {{"headline", "Three slices"}};
  std::vector<carousel::NewSlide> slides;
  for (std::uint64_t s = 0; s < 4; ++s) {
    carousel::NewSlide slide;
    slide.kind = "image";
    // Slide 0 is the cover, and slides 1, 2 and 3 take slices 0, 1 and 2 of the strip. The
    // template has to be assigned before its slice index is set, because the field is an optional
    // that starts empty.
    slide.template_ = s == 0 ? cover : strip;
    slide.template_->slice_index = s == 0 ? 0 : s - 1;
    slides.push_back(std::move(slide));
  }
  const carousel::Carousel made = carousel::create(project, "Digest", "4:5");
  const carousel::Carousel deck = carousel::add_slides(project, made.id, slides, false, std::nullopt);
  const Json rendered = looks::h_render_carousel_slides({{"fileId", project}, {"carousel_id", deck.id}});
  for (const Json& r : rendered["rendered"]) out.push_back("slides: " + file_digest(r["path"].get<std::string>()));

  const Json pages = {{{"page_id", "cover"}, {"replacements", {{"headline", "Launch day"}}}},
                      {{"page_id", "strip"}, {"replacements", {{"headline", "Three slices"}}}}};
  const Json preview = looks::h_render_carousel_template(
      {{"fileId", project}, {"pack_id", "digest"}, {"preview", true}, {"pages", Json::array({pages[0]})}});
  for (const Json& f : preview["frames"]) {
    const std::string src = f["src"];
    // The frame's source is a data URI, so the part after the first comma is decoded and the
    // picture's own bytes are hashed. A text that does not decode gives a fixed word instead of
    // ending the run.
    const auto bytes = hash::base64_decode(src.substr(src.find(',') + 1));
    out.push_back("preview: " + (bytes ? hash::sha256_hex(*bytes) : std::string("undecodable")));
  }
  const Json exported = looks::h_render_carousel_template(
      {{"fileId", project}, {"pack_id", "digest"}, {"preview", false}, {"title", "Digest export"}, {"pages", pages}});
  const fs::path images = fs::path(registry::project_dir_str(project)) / "images";
  // The export replies with the id of the carousel it made, so its slides are read back from the
  // store. The carousel is kept in a named value while the loop uses pointers to its slides.
  const carousel::Carousel kept = carousel::get(project, exported["carouselId"].get<std::string>());
  for (const carousel::CarouselSlide* s : carousel::ordered_slides(kept)) {
    out.push_back("template export: " + file_digest(images / s->asset_filename.value_or("")));
  }

  // This exports the deck built at the start, not the one made by the template export. It has to
  // follow the slide rendering above, as it is the rendered deck that is wanted here.
  const Json png = looks::h_export_carousel({{"fileId", project}, {"carousel_id", deck.id}, {"format", "png"}});
  for (const Json& e : png["exported"]) out.push_back("export png: " + file_digest(e["path"].get<std::string>()));
  const Json pdf = looks::h_export_carousel({{"fileId", project}, {"carousel_id", deck.id}, {"format", "pdf"}});
  out.push_back("export pdf: " + file_digest(pdf["path"].get<std::string>()));
  return out;
}

}  // namespace zorv::carousel_templates::digest_cases
