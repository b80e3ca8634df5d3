#pragma once
// zorv::moodboard_templates layout: the native moodboard layouts of the artifact registry
// (Layout with its Slots and Connections), the arguments of one apply (Request), the shared
// geometry and identifier rules, and parse, which checks the arguments against a layout before
// anything reads the board. Pure functions over values; any thread.
//
// Written forms (json::to_value and friends): every field, absent optional values as null, a
// slot's presentation as BoardPresentation writes itself (absent fields left out). Readers
// ignore keys they do not know, so a registry entry's descriptive keys (description, tags,
// usage ...) do not reach the records.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "moodboard_templates/region.hpp"
#include "types/board_presentation.hpp"

namespace zorv::moodboard_templates {

// The registry id of a layout is this prefix and the layout id.
inline constexpr std::string_view kTemplatePrefix = "tpl-moodboard-";

// One future board item, in layout coordinates (origin at the layout's top-left corner).
struct Slot {
  std::string id;
  std::string kind;  // "note", "photo" or "frame"
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  std::int32_t z = 0;
  std::optional<std::string> text;
  std::optional<std::string> color;
  types::BoardPresentation presentation;
  bool operator==(const Slot&) const = default;
};

// A line between two slots of the same layout, by slot id.
struct Connection {
  std::string from;
  std::string to;
  bool operator==(const Connection&) const = default;
};

// One built-in layout: the `template` member of a registry entry.
struct Layout {
  std::string surface;
  std::uint32_t layoutVersion = 0;
  std::string id;
  std::string name;
  float width = 0;
  float height = 0;
  std::vector<Slot> slots;
  std::vector<Connection> connections;
  bool operator==(const Layout&) const = default;
};

// The arguments of one apply (organize_board in template mode).
struct Request {
  std::string templateId;  // after parse: the bare layout id
  std::vector<std::string> itemIds;
  std::optional<std::string> label;
  std::map<std::string, std::string> textBySlot;
  std::vector<std::string> palette;
  std::optional<float> x;
  std::optional<float> y;
  std::optional<std::string> instanceId;
  bool operator==(const Request&) const = default;
};

struct Parsed {
  Request request;
  Layout layout;
};

// 1 to 100 bytes of ASCII letters, digits, ".", "_" and "-".
bool identifier(std::string_view text);
// All four finite, x and y at least -50000, w and h within 10..=10000, x + w and y + h at most
// 50000.
bool valid_rect(float x, float y, float w, float h);
// Client errors: status 400 and 409.
AppError bad(std::string text);
AppError conflict(std::string text);

// Checks the tool arguments and the registry payload, in a fixed order, stopping at the first
// failure (always `bad`, status 400, with a text written for the model). On success the request's
// templateId holds the bare layout id. Reads no board.
[[nodiscard]] std::expected<Parsed, AppError> parse(const nlohmann::json& arguments,
                                                    const nlohmann::json& payload);

}  // namespace zorv::moodboard_templates

template <> struct zorv::json::Describe<zorv::moodboard_templates::Slot> {
  static void read_json(Reader& r, zorv::moodboard_templates::Slot& out);
  static void write_json(Writer& w, const zorv::moodboard_templates::Slot& v);
};
template <> struct zorv::json::Describe<zorv::moodboard_templates::Connection> {
  static void read_json(Reader& r, zorv::moodboard_templates::Connection& out);
  static void write_json(Writer& w, const zorv::moodboard_templates::Connection& v);
};
template <> struct zorv::json::Describe<zorv::moodboard_templates::Layout> {
  static void read_json(Reader& r, zorv::moodboard_templates::Layout& out);
  static void write_json(Writer& w, const zorv::moodboard_templates::Layout& v);
};
template <> struct zorv::json::Describe<zorv::moodboard_templates::Request> {
  static void read_json(Reader& r, zorv::moodboard_templates::Request& out);
  static void write_json(Writer& w, const zorv::moodboard_templates::Request& v);
};
