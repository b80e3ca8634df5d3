/*
 * Plain structs with defaulted equality are tied to JSON by Describe specialisations in
 * zorv::json, so a test can write a record, read it back and compare the whole. A record is
 * described by a constexpr field table, a plain enum by pairs of value and text, and two types by
 * their own read_json and write_json; Named combines a table with a hand-written reader. The
 * structs come before the specialisations because the tables take pointers to their members.
 */
#pragma once
// Record shapes shared by the JSON layer's tests: a settings-like record (required, defaulted and
// optional fields, a map, a list, a nested record, an f32, a u8, a string enum, a free value),
// an internally tagged record and a one-key-object enum, both hand-written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::json_test {

struct Avatar {
  std::string shape;
  std::string palette;
  bool operator==(const Avatar&) const = default;
};

struct Caps {
  std::optional<double> workspace;
  std::optional<double> project;
  bool operator==(const Caps&) const = default;
};

enum class Mode { Http, Stdio };
enum class Color { Red, Green, Blue };

// The Prefs table is given this function itself and not its result; "light" differs from the
// member's "preset", so a test can tell which of the two a reader left behind.
inline std::string default_theme() { return "light"; }

// Member initialisers differ from the reading defaults on purpose: a reader must not keep them.
struct Prefs {
  std::optional<std::string> default_model = "preset";
  bool auto_route = false;
  float temperature = 0;
  bool notify = true;
  std::string theme = "preset";
  std::uint8_t density = 9;
  std::optional<std::uint32_t> cleanup_days = 30;
  std::map<std::string, Avatar> avatars;
  std::vector<std::string> plugins;
  Caps budgets{25.0, {}};
  Mode mode = Mode::Stdio;
  std::optional<nlohmann::json> per_task;
  std::optional<std::string> note;
  bool operator==(const Prefs&) const = default;
};

struct Circle {
  double r = 0;
  bool operator==(const Circle&) const = default;
};
struct Rect {
  double w = 0;
  double h = 0;
  bool operator==(const Rect&) const = default;
};
// Internally tagged by "type".
struct Shape {
  // The order of the alternatives matters to the format code: index 0 must stay Circle, as
  // Describe<Shape> turns the index into the tag text.
  std::variant<Circle, Rect> v;
  bool operator==(const Shape&) const = default;
};
// "none" or {"path": "..."}.
struct Source {
  std::optional<std::string> path;
  bool operator==(const Source&) const = default;
};

struct Doc {
  std::vector<Shape> shapes;
  std::vector<Color> colors;
  std::vector<Source> sources;
  bool operator==(const Doc&) const = default;
};

// Separate key and tail policies.
struct Split {
  std::string id;
  std::uint32_t a = 0;  // missing key: 7; short array: fails
  std::uint32_t b = 0;  // missing key: fails; short array: 9
  bool operator==(const Split&) const = default;
};

// Object form by the table; the array form is ["name"] only, read by hand. Shows a computed
// default and a predicate that leaves a field out.
struct Named {
  std::string name;
  std::uint32_t rank = 0;
  std::vector<std::string> tags;
  bool operator==(const Named&) const = default;
};

}  // namespace zorv::json_test

namespace zorv::json {

template <> struct Describe<json_test::Avatar> {
  using T = json_test::Avatar;
  static constexpr std::string_view name = "Avatar";
  static constexpr auto fields =
      ::zorv::json::field_table(field("shape", &T::shape, Default()), field("palette", &T::palette, Default()));
};

template <> struct Describe<json_test::Caps> {
  using T = json_test::Caps;
  static constexpr std::string_view name = "Caps";
  static constexpr auto fields = ::zorv::json::field_table(field("workspace", &T::workspace, Default()),
                                                 field("project", &T::project, Default()));
};

template <> struct Describe<json_test::Mode> {
  static constexpr std::pair<json_test::Mode, std::string_view> variants[] = {
      {json_test::Mode::Http, "http"}, {json_test::Mode::Stdio, "stdio"}};
};

template <> struct Describe<json_test::Color> {
  static constexpr std::pair<json_test::Color, std::string_view> variants[] = {
      {json_test::Color::Red, "red"}, {json_test::Color::Green, "green"}, {json_test::Color::Blue, "blue"}};
};

template <> struct Describe<json_test::Prefs> {
  using T = json_test::Prefs;
  static constexpr std::string_view name = "Prefs";
  // The order here is the order in the written text. The first three entries carry no default,
  // Default() stands alone or takes a value or a function, and note is the one field that leaves
  // the object when it has no value; cleanup_days, equally optional, is written as null.
  static constexpr auto fields = ::zorv::json::field_table(
      field("default_model", &T::default_model),
      field("auto_route", &T::auto_route),
      field("temperature", &T::temperature),
      field("notify", &T::notify, Default()),
      field("theme", &T::theme, Default(json_test::default_theme)),
      field("density", &T::density, Default(4)),
      field("cleanup_days", &T::cleanup_days, Default()),
      field("avatars", &T::avatars, Default()),
      field("plugins", &T::plugins, Default()),
      field("budgets", &T::budgets, Default()),
      field("mode", &T::mode, Default(json_test::Mode::Http)),
      field("per_task", &T::per_task, Default()),
      field("note", &T::note, Default(), OmitWhenAbsent()));
};

template <> struct Describe<json_test::Circle> {
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = ::zorv::json::field_table(field("r", &json_test::Circle::r));
};

template <> struct Describe<json_test::Rect> {
  static constexpr std::string_view name = "Rect";
  static constexpr auto fields =
      ::zorv::json::field_table(field("w", &json_test::Rect::w), field("h", &json_test::Rect::h));
};

template <> struct Describe<json_test::Shape> {
  // Indexed by the variant's index when writing and matched to the found tag when reading, so it
  // must list the names in the order of the alternatives in Shape::v.
  static constexpr std::string_view kinds[] = {"circle", "rect"};
  static void read_json(Reader& r, json_test::Shape& out) {
    // The tag has to be known before the fields can be given a type, so the rest is held in
    // t.content and read in a second step.
    Tagged t = read_tagged(r, "type", kinds, "internally tagged enum Shape");
    if (t.variant == 0) read_buffered(t.content, out.v.emplace<json_test::Circle>());
    else read_buffered(t.content, out.v.emplace<json_test::Rect>());
  }
  static void write_json(Writer& w, const json_test::Shape& s) {
    w.begin_object();
    w.key("type");
    w.write_string(kinds[s.v.index()]);
    // The fields go into the object that is already open, next to the tag: Circle{1.5} becomes
    // {"type":"circle","r":1.5}.
    std::visit([&](const auto& x) { write_fields(w, x); }, s.v);
    w.end_object();
  }
};

template <> struct Describe<json_test::Source> {
  static constexpr std::string_view names[] = {"none", "path"};
  static void read_json(Reader& r, json_test::Source& out) {
    // The callback gets the position in names: 0 is the bare word and takes no payload, 1 has its
    // string read into a newly made path.
    r.read_enum(names, [&](std::size_t i, VariantAccess& v) {
      if (i == 0) v.unit();
      else read(v.payload(), out.path.emplace());
    });
  }
  static void write_json(Writer& w, const json_test::Source& s) {
    if (!s.path) return w.write_string("none");
    w.begin_object();
    w.key("path");
    w.write_string(*s.path);
    w.end_object();
  }
};

template <> struct Describe<json_test::Doc> {
  using T = json_test::Doc;
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = ::zorv::json::field_table(
      field("shapes", &T::shapes), field("colors", &T::colors), field("sources", &T::sources));
};

template <> struct Describe<json_test::Split> {
  using T = json_test::Split;
  static constexpr std::string_view name = "Split";
  // Each policy covers one form only: {"id":"x","b":1} gives a = 7, while ["x",1] gives b = 9.
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("a", &T::a, KeyDefault(7u)), field("b", &T::b, TailDefault(9u)));
};

template <> struct Describe<json_test::Named> {
  using T = json_test::Named;
  static constexpr std::string_view name = "Named";
  // tags is left out when empty and defaulted when missing, so an empty list survives a round trip
  // although no key is written for it.
  static constexpr auto fields = ::zorv::json::field_table(
      field("name", &T::name), field("rank", &T::rank, Default([] { return 100u; })),
      field("tags", &T::tags, Default(),
            OmitWhen([](const std::vector<std::string>& v) { return v.empty(); })));
  static void read_json(Reader& r, T& out) {
    r.read_struct(
        "struct Named",
        [&](Seq& s) {
          if (!s.next()) fail(msg::invalid_length(0, "a one-element array"));
          read(s.reader(), out.name);
          // The array form bypasses the table, so its computed default of 100 has to be repeated
          // here; without this line rank would keep what the caller's record held.
          out.rank = 100;
        },
        [&](Map& m) { read_fields(m, out); });
  }
};

}  // namespace zorv::json
