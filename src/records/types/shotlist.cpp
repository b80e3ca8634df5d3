/*
 * Reads and writes the shot-list records as JSON from one constexpr field table per record. The
 * tables are private to this translation unit, and the Describe functions at the end pass them to
 * read_table and write_table. Reader and writer share a table, so key names and order cannot drift
 * apart between the two directions. A Shotlist nests the other records, directly or through its
 * shots.
 */
#include "types/shotlist.hpp"

#include <tuple>

namespace zorv::types {

std::string default_shot_status() { return "todo"; }
std::string default_shot_priority() { return "should"; }
std::string default_shotlist_view() { return "table"; }

namespace {

using json::Default;
using json::field;

struct ShotAssigneeTable {
  using T = ShotAssignee;
  static constexpr std::string_view name = "ShotAssignee";
  static constexpr auto fields =
      ::zorv::json::field_table(field("talent_id", &T::talent_id, Default()),
                      field("name", &T::name, Default()), field("role", &T::role, Default()));
};

// All four fields are optional, so {} reads as a header that is present but blank, which differs
// from a null call_sheet_meta in the Shotlist.
struct CallSheetMetaTable {
  using T = CallSheetMeta;
  static constexpr std::string_view name = "CallSheetMeta";
  static constexpr auto fields = ::zorv::json::field_table(
      field("date", &T::date, Default()), field("location", &T::location, Default()),
      field("contacts", &T::contacts, Default()), field("call_time", &T::call_time, Default()));
};

// Positions matter as much as names: the array ["s1", "a", 2] reads as id, section_id and order,
// with the rest defaulted. Inserting or moving a field shifts the meaning of stored arrays and
// changes the written text, and with it the revision digest.
struct ShotTable {
  using T = Shot;
  static constexpr std::string_view name = "Shot";
  // Priority and status name a function because their fallback is non-empty text; a plain
  // Default() would not supply it.
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id, Default()), field("section_id", &T::section_id, Default()),
      field("order", &T::order, Default()), field("title", &T::title, Default()),
      field("description", &T::description, Default()),
      field("ref_image", &T::ref_image, Default()), field("size", &T::size, Default()),
      field("angle", &T::angle, Default()), field("movement", &T::movement, Default()),
      field("lens_gear", &T::lens_gear, Default()), field("location", &T::location, Default()),
      field("props_wardrobe", &T::props_wardrobe, Default()),
      field("lighting", &T::lighting, Default()), field("products", &T::products, Default()),
      field("channels", &T::channels, Default()), field("aspects", &T::aspects, Default()),
      field("est_minutes", &T::est_minutes, Default()),
      field("priority", &T::priority, Default(default_shot_priority)),
      field("status", &T::status, Default(default_shot_status)),
      field("notes", &T::notes, Default()), field("canvas_x", &T::canvas_x, Default()),
      field("canvas_y", &T::canvas_y, Default()), field("assignees", &T::assignees, Default()));
};

struct ShotSectionTable {
  using T = ShotSection;
  static constexpr std::string_view name = "ShotSection";
  static constexpr auto fields =
      ::zorv::json::field_table(field("id", &T::id, Default()), field("title", &T::title, Default()),
                      field("collapsed", &T::collapsed, Default()));
};

struct ShotlistTable {
  using T = Shotlist;
  static constexpr std::string_view name = "Shotlist";
  // The key "template" maps to template_ because the bare word is reserved in C++.
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id, Default()), field("title", &T::title, Default()),
      field("note", &T::note, Default()), field("sections", &T::sections, Default()),
      field("shots", &T::shots, Default()), field("view", &T::view, Default(default_shotlist_view)),
      field("template", &T::template_, Default()),
      field("call_sheet_meta", &T::call_sheet_meta, Default()),
      field("updated_at", &T::updated_at, Default()));
};

}  // namespace

}  // namespace zorv::types

namespace zorv::json {

// These members are defined here, below the tables, because the header cannot name types from the
// unnamed namespace. They take no template<> prefix, being members of explicit specialisations.
void Describe<types::ShotAssignee>::read_json(Reader& r, types::ShotAssignee& out) {
  read_table<types::ShotAssigneeTable>(r, out);
}
void Describe<types::ShotAssignee>::write_json(Writer& w, const types::ShotAssignee& v) {
  write_table<types::ShotAssigneeTable>(w, v);
}
void Describe<types::CallSheetMeta>::read_json(Reader& r, types::CallSheetMeta& out) {
  read_table<types::CallSheetMetaTable>(r, out);
}
void Describe<types::CallSheetMeta>::write_json(Writer& w, const types::CallSheetMeta& v) {
  write_table<types::CallSheetMetaTable>(w, v);
}
void Describe<types::Shot>::read_json(Reader& r, types::Shot& out) {
  read_table<types::ShotTable>(r, out);
}
void Describe<types::Shot>::write_json(Writer& w, const types::Shot& v) {
  write_table<types::ShotTable>(w, v);
}
void Describe<types::ShotSection>::read_json(Reader& r, types::ShotSection& out) {
  read_table<types::ShotSectionTable>(r, out);
}
void Describe<types::ShotSection>::write_json(Writer& w, const types::ShotSection& v) {
  write_table<types::ShotSectionTable>(w, v);
}
// Only the outer record is handed over here; sections, shots and the call sheet have Describe
// specialisations of their own.
void Describe<types::Shotlist>::read_json(Reader& r, types::Shotlist& out) {
  read_table<types::ShotlistTable>(r, out);
}
void Describe<types::Shotlist>::write_json(Writer& w, const types::Shotlist& v) {
  write_table<types::ShotlistTable>(w, v);
}

}  // namespace zorv::json
