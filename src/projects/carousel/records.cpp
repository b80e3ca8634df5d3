/*
 * Ties the carousel structs to their JSON keys through one field table per struct. Reading and
 * writing share the table, so a changed key or default affects both directions at once. The
 * Describe specialisations at the end hand the tables to the generic json layer, which is how a
 * deck reaches its nested slides and template document. The free functions are thin entry points
 * over that layer.
 */
#include "carousel/records.hpp"

#include <nlohmann/json.hpp>

namespace zorv::carousel {

// These defaults serve both the member initialisers of the structs and the field tables, so a new
// object and one read from a file without the key agree: a slide stored without "kind" reads as
// "image".
std::string default_aspect() { return "1:1"; }
std::string default_slide_kind() { return "image"; }
std::string default_slide_status() { return "draft"; }

namespace {

using json::Default;
using json::field;
using json::field_table;
using json::OmitWhen;
using json::OmitWhenAbsent;

// Neither field has a default, so a template document without "version" or "pages" fails to read.
struct TemplateDocumentTable {
  static constexpr std::string_view name = "TemplateDocument";
  static constexpr auto fields =
      field_table(field("version", &TemplateDocument::version), field("pages", &TemplateDocument::pages));
};

struct CarouselSlideTable {
  using T = CarouselSlide;
  static constexpr std::string_view name = "CarouselSlide";
  // Only "id" and "order" are required. "template" alone is dropped from the output when absent;
  // the other optional fields have no omit rule, so their keys are written even when they hold
  // nothing. Table order is the key order of the file form, so moving an entry changes the stored
  // text.
  static constexpr auto fields = field_table(
      field("template", &T::template_, Default(), OmitWhenAbsent()), field("id", &T::id),
      field("order", &T::order), field("kind", &T::kind, Default(default_slide_kind)),
      field("assetFilename", &T::asset_filename, Default()), field("headline", &T::headline, Default()),
      field("body", &T::body, Default()), field("status", &T::status, Default(default_slide_status)),
      field("overlayFont", &T::overlay_font, Default()), field("overlaySize", &T::overlay_size, Default()),
      field("overlayX", &T::overlay_x, Default()), field("overlayY", &T::overlay_y, Default()),
      field("overlayColor", &T::overlay_color, Default()),
      field("overlayAlign", &T::overlay_align, Default()),
      field("sourceFilename", &T::source_filename, Default()));
};

struct CarouselTable {
  using T = Carousel;
  static constexpr std::string_view name = "Carousel";
  // "id" and "title" are required. An empty renderedAssetFilenames list is left out of the output,
  // and its default gives the same empty list back on reading.
  static constexpr auto fields = field_table(
      field("id", &T::id), field("title", &T::title), field("aspect", &T::aspect, Default(default_aspect)),
      field("slides", &T::slides, Default()),
      field("templateDocument", &T::template_document, Default(), OmitWhenAbsent()),
      field("renderedAssetFilenames", &T::rendered_asset_filenames, Default(),
            OmitWhen([](const std::vector<std::string>& v) { return v.empty(); })),
      field("createdAt", &T::created_at, Default()), field("updatedAt", &T::updated_at, Default()));
};

}  // namespace

// Parse errors come back as a value, not as an exception, so the caller chooses how to handle a
// broken file.
std::expected<std::vector<Carousel>, json::JsonError> read_carousels(std::string_view text) {
  return json::from_text<std::vector<Carousel>>(text);
}

std::string write_carousels(const std::vector<Carousel>& carousels) { return json::to_pretty(carousels); }

nlohmann::json to_value(const Carousel& carousel) { return json::to_value(carousel); }
nlohmann::json to_value(const std::vector<Carousel>& carousels) { return json::to_value(carousels); }

}  // namespace zorv::carousel

namespace zorv::json {

using carousel::Carousel;
using carousel::CarouselSlide;
using carousel::TemplateDocument;

// The tables have internal linkage, so these bodies have to stay in the same source file as the
// tables.
void Describe<TemplateDocument>::read_json(Reader& r, TemplateDocument& out) {
  read_table<carousel::TemplateDocumentTable>(r, out);
}
void Describe<TemplateDocument>::write_json(Writer& w, const TemplateDocument& v) {
  write_table<carousel::TemplateDocumentTable>(w, v);
}
void Describe<CarouselSlide>::read_json(Reader& r, CarouselSlide& out) {
  read_table<carousel::CarouselSlideTable>(r, out);
}
void Describe<CarouselSlide>::write_json(Writer& w, const CarouselSlide& v) {
  write_table<carousel::CarouselSlideTable>(w, v);
}
void Describe<Carousel>::read_json(Reader& r, Carousel& out) { read_table<carousel::CarouselTable>(r, out); }
void Describe<Carousel>::write_json(Writer& w, const Carousel& v) { write_table<carousel::CarouselTable>(w, v); }

}  // namespace zorv::json
