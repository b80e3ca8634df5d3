#pragma once
// zorv::types shot lists: a project's production plans for a shoot. A Shotlist holds its
// sections (ShotSection), its shots in one flat list (Shot, tied to a section by section_id and
// ordered within it by `order`) and its call-sheet header (CallSheetMeta); a shot names its
// people (ShotAssignee) and carries the crew's notes (BoardNote).
//
// The records check no value: any text passes in the vocabulary fields (size, angle, movement,
// priority, status, channels, aspects). Readers take the object form (unknown keys skipped, a
// repeated key fails, no key required) and the positional array form (declaration order, a short
// array defaulted, a long one fails); null is read only by the optional fields and
// call_sheet_meta. Writers write every key in declaration order, null for an absent optional;
// the compact text of a list of Shotlist is what the shot-list store's revision digests.

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "types/board_records.hpp"

namespace zorv::types {

std::string default_shot_status();    // "todo"
std::string default_shot_priority();  // "should"
std::string default_shotlist_view();  // "table"

struct ShotAssignee {
  std::optional<std::string> talent_id;  // none: free-text crew
  std::string name;
  std::string role;
  bool operator==(const ShotAssignee&) const = default;
};

struct CallSheetMeta {
  std::optional<std::string> date;
  std::optional<std::string> location;
  std::optional<std::string> contacts;
  std::optional<std::string> call_time;
  bool operator==(const CallSheetMeta&) const = default;
};

struct Shot {
  std::string id;
  std::string section_id;
  double order = 0.0;
  std::string title;
  std::string description;
  std::optional<std::string> ref_image;
  std::optional<std::string> size;
  std::optional<std::string> angle;
  std::optional<std::string> movement;
  std::string lens_gear;
  std::string location;
  std::string props_wardrobe;
  std::string lighting;
  std::vector<std::string> products;
  std::vector<std::string> channels;
  std::vector<std::string> aspects;
  std::optional<double> est_minutes;
  std::string priority = default_shot_priority();
  std::string status = default_shot_status();
  std::vector<BoardNote> notes;
  std::optional<double> canvas_x;
  std::optional<double> canvas_y;
  std::vector<ShotAssignee> assignees;
  bool operator==(const Shot&) const = default;
};

struct ShotSection {
  std::string id;
  std::string title;
  bool collapsed = false;
  bool operator==(const ShotSection&) const = default;
};

struct Shotlist {
  std::string id;
  std::string title;
  std::string note;
  std::vector<ShotSection> sections;
  std::vector<Shot> shots;
  std::string view = default_shotlist_view();
  std::string template_;  // JSON key "template"
  std::optional<CallSheetMeta> call_sheet_meta;
  std::string updated_at;
  bool operator==(const Shotlist&) const = default;
};

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::ShotAssignee> {
  static void read_json(Reader& r, zorv::types::ShotAssignee& out);
  static void write_json(Writer& w, const zorv::types::ShotAssignee& v);
};
template <> struct zorv::json::Describe<zorv::types::CallSheetMeta> {
  static void read_json(Reader& r, zorv::types::CallSheetMeta& out);
  static void write_json(Writer& w, const zorv::types::CallSheetMeta& v);
};
template <> struct zorv::json::Describe<zorv::types::Shot> {
  static void read_json(Reader& r, zorv::types::Shot& out);
  static void write_json(Writer& w, const zorv::types::Shot& v);
};
template <> struct zorv::json::Describe<zorv::types::ShotSection> {
  static void read_json(Reader& r, zorv::types::ShotSection& out);
  static void write_json(Writer& w, const zorv::types::ShotSection& v);
};
template <> struct zorv::json::Describe<zorv::types::Shotlist> {
  static void read_json(Reader& r, zorv::types::Shotlist& out);
  static void write_json(Writer& w, const zorv::types::Shotlist& v);
};
