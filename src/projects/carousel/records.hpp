#pragma once
// zorv::carousel records: a project's decks of social-post frames (Carousel), their frames
// (CarouselSlide: an image slide or a text card) and the template selections a deck saved from
// template pages keeps (TemplateDocument).
//
// JSON forms: the object form (unknown keys of any type skipped, a repeated key refused, null only
// for the optional fields) and the positional array form on input; the file form (pretty text,
// declaration order) and the value form (keys in ascending byte order, floats widened to 64 bits)
// on output. Reading checks types, required keys and repeats only: a stored value outside what
// the slide operations produce (an overlay size of 200, a kind "video") is kept as it is. A slide's
// `template` is read by the selection's own strict rules, so a selection with a key it does not
// define fails the whole read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "types/carousel_selection.hpp"

namespace zorv::carousel {

std::string default_aspect();        // "1:1"
std::string default_slide_kind();    // "image"
std::string default_slide_status();  // "draft"

struct TemplateDocument {
  std::uint32_t version = 0;
  std::vector<types::Selection> pages;
  bool operator==(const TemplateDocument&) const = default;
};

struct CarouselSlide {
  std::optional<types::Selection> template_;
  std::string id;
  std::uint32_t order = 0;
  std::string kind = default_slide_kind();
  std::optional<std::string> asset_filename;
  std::optional<std::string> headline;
  std::optional<std::string> body;
  std::string status = default_slide_status();
  std::optional<std::string> overlay_font;
  std::optional<float> overlay_size;
  std::optional<float> overlay_x;
  std::optional<float> overlay_y;
  std::optional<std::string> overlay_color;
  std::optional<std::string> overlay_align;
  std::optional<std::string> source_filename;
  bool operator==(const CarouselSlide&) const = default;
};

struct Carousel {
  std::string id;
  std::string title;
  std::string aspect = default_aspect();
  std::vector<CarouselSlide> slides;
  std::optional<TemplateDocument> template_document;
  std::vector<std::string> rendered_asset_filenames;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Carousel&) const = default;
};

// The bytes of carousels.json: one array of decks, only white space after it.
[[nodiscard]] std::expected<std::vector<Carousel>, json::JsonError> read_carousels(std::string_view text);
// The file form of the list: pretty, two spaces, no final line break.
std::string write_carousels(const std::vector<Carousel>& carousels);
// The value form handed to the agent.
nlohmann::json to_value(const Carousel& carousel);
nlohmann::json to_value(const std::vector<Carousel>& carousels);

}  // namespace zorv::carousel

// The field tables live in records.cpp.
template <> struct zorv::json::Describe<zorv::carousel::TemplateDocument> {
  static void read_json(Reader& r, zorv::carousel::TemplateDocument& out);
  static void write_json(Writer& w, const zorv::carousel::TemplateDocument& v);
};
template <> struct zorv::json::Describe<zorv::carousel::CarouselSlide> {
  static void read_json(Reader& r, zorv::carousel::CarouselSlide& out);
  static void write_json(Writer& w, const zorv::carousel::CarouselSlide& v);
};
template <> struct zorv::json::Describe<zorv::carousel::Carousel> {
  static void read_json(Reader& r, zorv::carousel::Carousel& out);
  static void write_json(Writer& w, const zorv::carousel::Carousel& v);
};
