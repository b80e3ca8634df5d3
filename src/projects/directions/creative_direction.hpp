#pragma once
// zorv::direction: a creative direction (a look's structured visual style) as records, read
// strictly from JSON and written back, its validation rules, and the cutting of one JSON object
// out of a language model's free-text answer.
//
// Reading (json::from_value / read_direction): every key of every record must be known; a
// missing or null member is absent, except `Environment::locations`, which reads missing as an
// empty list and refuses null. A record may also be given as an array of its members in key
// order: the root accepts a shorter array (the rest absent), a section needs exactly its keys.
// Writing (to_json_value): every key always, absent members as null, keys sorted.
// All functions are pure and may run on any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::direction {

using Text = std::optional<std::string>;

struct Texture {
  Text grain;
  Text film_stock;
  Text capture_style;
  Text imperfections;
  Text motion_character;
  bool operator==(const Texture&) const = default;
};

struct Temperature {
  Text description;
  Text kelvin_range;  // "NNNN-NNNN"
  bool operator==(const Temperature&) const = default;
};

struct Lighting {
  Text type;
  Text quality;
  Text direction;
  std::optional<Temperature> temperature;
  bool operator==(const Lighting&) const = default;
};

struct Composition {
  Text depth;
  Text framing;
  Text perspective;
  Text aspect_ratio;  // "W:H"
  Text camera_motion;
  Text subject_position;
  bool operator==(const Composition&) const = default;
};

struct Environment {
  std::vector<std::string> locations;  // never absent
  Text atmosphere;
  Text time_of_day;
  bool operator==(const Environment&) const = default;
};

struct ColorEntry {
  Text hex;  // "#RRGGBB"
  Text name;
  Text role;
  bool operator==(const ColorEntry&) const = default;
};

struct ColorPalette {
  std::optional<ColorEntry> accent;
  std::optional<ColorEntry> dominant;
  bool operator==(const ColorPalette&) const = default;
};

struct SubjectDirection {
  Text pose;
  Text energy;
  Text gesture;
  Text wardrobe;
  bool operator==(const SubjectDirection&) const = default;
};

struct CreativeDirection {
  std::optional<Texture> texture;
  std::optional<Lighting> lighting;
  std::optional<Composition> composition;
  std::optional<Environment> environment;
  std::optional<ColorPalette> color_palette;
  std::optional<SubjectDirection> subject_direction;
  std::optional<std::vector<std::string>> reference_artists;  // an empty list is present

  // Every rule the direction breaks, in rule order, each once; success when it breaks none.
  // The error list is never empty.
  [[nodiscard]] std::expected<void, std::vector<std::string>> validate() const;
  bool operator==(const CreativeDirection&) const = default;
};

// The record read from a parsed value, or the reader's one problem text.
[[nodiscard]] std::expected<CreativeDirection, std::string> read_direction(
    const nlohmann::json& value);
// The generic JSON value of the record (every key present, keys sorted).
nlohmann::json to_json_value(const CreativeDirection& direction);

// "#" and six ASCII hexadecimal digits, Unicode white space around allowed.
bool is_valid_hex(std::string_view text);

// JSON text (any white space around the value) read and checked: the Json error when it does not
// parse, InvalidDirection with the reader's problem when it does not read as a direction, and
// InvalidDirection with every broken rule when it does not validate.
[[nodiscard]] std::expected<CreativeDirection, AppError> parse_and_validate(std::string_view text);

// The first balanced JSON object of a model's answer (a Markdown fence around it dropped), or,
// when the object never closes, the span up to the answer's last "}". The span is not checked
// for being valid JSON. Failure is a list of exactly one problem, quoting the answer's start.
[[nodiscard]] std::expected<std::string, std::vector<std::string>> extract_json_object(
    std::string_view raw);

// One line of at most 120 characters: white-space runs become single blanks, and a longer text
// is cut to 120 characters followed by "…".
std::string output_snippet(std::string_view text);

}  // namespace zorv::direction

template <> struct zorv::json::Describe<zorv::direction::Texture> {
  using M = zorv::direction::Texture;
  static constexpr std::string_view name = "Texture";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("grain", &M::grain), field("film_stock", &M::film_stock),
      field("capture_style", &M::capture_style), field("imperfections", &M::imperfections),
      field("motion_character", &M::motion_character));
};

template <> struct zorv::json::Describe<zorv::direction::Temperature> {
  using M = zorv::direction::Temperature;
  static constexpr std::string_view name = "Temperature";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("description", &M::description), field("kelvin_range", &M::kelvin_range));
};

template <> struct zorv::json::Describe<zorv::direction::Lighting> {
  using M = zorv::direction::Lighting;
  static constexpr std::string_view name = "Lighting";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields =
      ::zorv::json::field_table(field("type", &M::type), field("quality", &M::quality),
                                field("direction", &M::direction),
                                field("temperature", &M::temperature));
};

template <> struct zorv::json::Describe<zorv::direction::Composition> {
  using M = zorv::direction::Composition;
  static constexpr std::string_view name = "Composition";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("depth", &M::depth), field("framing", &M::framing),
      field("perspective", &M::perspective), field("aspect_ratio", &M::aspect_ratio),
      field("camera_motion", &M::camera_motion), field("subject_position", &M::subject_position));
};

template <> struct zorv::json::Describe<zorv::direction::Environment> {
  using M = zorv::direction::Environment;
  static constexpr std::string_view name = "Environment";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("locations", &M::locations, KeyDefault()), field("atmosphere", &M::atmosphere),
      field("time_of_day", &M::time_of_day));
};

template <> struct zorv::json::Describe<zorv::direction::ColorEntry> {
  using M = zorv::direction::ColorEntry;
  static constexpr std::string_view name = "ColorEntry";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("hex", &M::hex), field("name", &M::name), field("role", &M::role));
};

template <> struct zorv::json::Describe<zorv::direction::ColorPalette> {
  using M = zorv::direction::ColorPalette;
  static constexpr std::string_view name = "ColorPalette";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields =
      ::zorv::json::field_table(field("accent", &M::accent), field("dominant", &M::dominant));
};

template <> struct zorv::json::Describe<zorv::direction::SubjectDirection> {
  using M = zorv::direction::SubjectDirection;
  static constexpr std::string_view name = "SubjectDirection";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("pose", &M::pose), field("energy", &M::energy), field("gesture", &M::gesture),
      field("wardrobe", &M::wardrobe));
};

// The root alone accepts a shorter positional array: every member defaults to absent.
template <> struct zorv::json::Describe<zorv::direction::CreativeDirection> {
  using M = zorv::direction::CreativeDirection;
  static constexpr std::string_view name = "CreativeDirection";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("texture", &M::texture, Default()), field("lighting", &M::lighting, Default()),
      field("composition", &M::composition, Default()),
      field("environment", &M::environment, Default()),
      field("color_palette", &M::color_palette, Default()),
      field("subject_direction", &M::subject_direction, Default()),
      field("reference_artists", &M::reference_artists, Default()));
};
