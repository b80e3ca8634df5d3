/*
 * Reads and writes the pack manifest as JSON by means of constexpr tables that pair each key with
 * a struct member. The Describe functions at the end hand their type's table to read_table or
 * write_table, so one table serves both directions and a changed key changes both. The public
 * functions start from Manifest, whose pages and fonts have tables of their own, as do the slots,
 * passes and slices below a page.
 */
#include "carousel_templates/manifest.hpp"

#include <nlohmann/json.hpp>

namespace zorv::carousel_templates {
namespace {

using json::Default;
using json::field;
using json::field_table;

// Optional keys read absent or null as none and are always written (none as null); in the
// array form a missing trailing element is none as well, hence Default() on each.
struct PassTable {
  static constexpr std::string_view name = "Pass";
  // In the array form a value is matched by its position, so the order of the fields is part of
  // the format. The first six have no Default(); an array of just those six leaves the last four
  // as none. Inserting a field in the middle would shift the ones behind it.
  static constexpr auto fields = field_table(
      field("id", &Pass::id), field("font_path", &Pass::font_path),
      field("font_family", &Pass::font_family), field("font_size", &Pass::font_size),
      field("font_style", &Pass::font_style), field("font_weight", &Pass::font_weight),
      field("max_width", &Pass::max_width, Default()),
      field("anchor_x", &Pass::anchor_x, Default()),
      field("baseline_y", &Pass::baseline_y, Default()),
      field("bounds_local", &Pass::bounds_local, Default()));
};

struct SlotTable {
  static constexpr std::string_view name = "Slot";
  // The two optional fields stand before `passes`, which has no default. An object can leave them
  // out, but an array has to hold their places, with null for none, to reach `passes`.
  static constexpr auto fields =
      field_table(field("id", &Slot::id), field("text", &Slot::text),
                  field("replacement_supported", &Slot::replacement_supported),
                  field("reason", &Slot::reason, Default()),
                  field("width_policy", &Slot::width_policy, Default()),
                  field("passes", &Slot::passes));
};

struct SliceTable {
  static constexpr std::string_view name = "Slice";
  static constexpr auto fields =
      field_table(field("index", &Slice::index), field("view_box", &Slice::view_box),
                  field("pixels_96dpi", &Slice::pixels_96dpi));
};

struct PageTable {
  static constexpr std::string_view name = "Page";
  // Only text_blocks may be absent; a page without text still needs its text_slots key. Blocks
  // have no table here and are handled as plain JSON, which is why copy_block tests the type of
  // each member it reads.
  static constexpr auto fields = field_table(
      field("source_page", &Page::source_page), field("id", &Page::id),
      field("svg", &Page::svg), field("view_box", &Page::view_box),
      field("text_slots", &Page::text_slots), field("slices", &Page::slices),
      field("text_blocks", &Page::text_blocks, Default()));
};

struct FontTable {
  static constexpr std::string_view name = "Font";
  static constexpr auto fields =
      field_table(field("family", &Font::family), field("path", &Font::path),
                  field("sha256", &Font::sha256), field("weight", &Font::weight),
                  field("italic", &Font::italic));
};

struct VerificationTable {
  static constexpr std::string_view name = "Verification";
  static constexpr auto fields =
      field_table(field("status", &Verification::status),
                  field("checked_pages", &Verification::checked_pages),
                  field("compilation_errors", &Verification::compilation_errors));
};

struct ManifestTable {
  static constexpr std::string_view name = "Manifest";
  // source_page_count is stored as read, not derived from the length of `pages`.
  static constexpr auto fields = field_table(
      field("schema_version", &Manifest::schema_version), field("pack_id", &Manifest::pack_id),
      field("name", &Manifest::name), field("source_page_count", &Manifest::source_page_count),
      field("fonts", &Manifest::fonts), field("pages", &Manifest::pages),
      field("verification", &Manifest::verification));
};

}  // namespace

// Malformed input comes back as the JsonError, with no partly filled Manifest.
std::expected<Manifest, json::JsonError> read_manifest(std::string_view bytes) {
  return json::from_text<Manifest>(bytes);
}

std::expected<Manifest, json::JsonError> read_manifest(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<Manifest>(bytes);
}

// Gives a JSON tree that a caller can still change or embed, where manifest_compact gives finished
// text.
nlohmann::json manifest_value(const Manifest& m) { return json::to_value(m); }

std::string manifest_compact(const Manifest& m) { return json::to_compact(m); }

}  // namespace zorv::carousel_templates

namespace zorv::json {

using namespace zorv::carousel_templates;  // NOLINT(google-build-using-namespace): the tables

// The tables have internal linkage, so these members have to be defined in this source file; the
// using directive above makes the table names visible from this namespace. A new struct in the
// manifest needs a table and such a pair of functions.
void Describe<Pass>::read_json(Reader& r, Pass& out) { read_table<PassTable>(r, out); }
void Describe<Pass>::write_json(Writer& w, const Pass& v) { write_table<PassTable>(w, v); }
void Describe<Slot>::read_json(Reader& r, Slot& out) { read_table<SlotTable>(r, out); }
void Describe<Slot>::write_json(Writer& w, const Slot& v) { write_table<SlotTable>(w, v); }
void Describe<Slice>::read_json(Reader& r, Slice& out) { read_table<SliceTable>(r, out); }
void Describe<Slice>::write_json(Writer& w, const Slice& v) { write_table<SliceTable>(w, v); }
void Describe<Page>::read_json(Reader& r, Page& out) { read_table<PageTable>(r, out); }
void Describe<Page>::write_json(Writer& w, const Page& v) { write_table<PageTable>(w, v); }
void Describe<Font>::read_json(Reader& r, Font& out) { read_table<FontTable>(r, out); }
void Describe<Font>::write_json(Writer& w, const Font& v) { write_table<FontTable>(w, v); }
void Describe<Verification>::read_json(Reader& r, Verification& out) {
  read_table<VerificationTable>(r, out);
}
void Describe<Verification>::write_json(Writer& w, const Verification& v) {
  write_table<VerificationTable>(w, v);
}
void Describe<Manifest>::read_json(Reader& r, Manifest& out) {
  read_table<ManifestTable>(r, out);
}
void Describe<Manifest>::write_json(Writer& w, const Manifest& v) {
  write_table<ManifestTable>(w, v);
}

}  // namespace zorv::json
