#pragma once
// zorv::carousel_templates manifest: the records of a template pack's "manifest.json" (the pack,
// its fonts, its pages with their slices, text slots and passes, and the outcome of its
// verification) and their three forms: read from the file's bytes, written as a JSON value and
// written as compact text.
//
// Reading takes the object or the array form of every record, skips keys it does not know,
// refuses a repeated key and reports the first error with its position. The records are not
// validated here: whether a manifest describes a usable pack is the store's decision. Plain
// values: a copy shares nothing with its original.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "types/f32_array.hpp"

namespace zorv::carousel_templates {

struct Pass {
  std::string id;
  std::string font_path;
  std::string font_family;
  float font_size = 0;
  std::string font_style;
  std::uint16_t font_weight = 0;
  std::optional<float> max_width;
  std::optional<float> anchor_x;
  std::optional<float> baseline_y;
  std::optional<std::array<float, 4>> bounds_local;  // left, top, right, bottom
};

struct Slot {
  std::string id;
  std::string text;
  bool replacement_supported = false;
  std::optional<std::string> reason;
  std::optional<std::string> width_policy;
  std::vector<Pass> passes;
};

struct Slice {
  std::uint64_t index = 0;
  std::array<float, 4> view_box{};      // x, y, width, height on the page
  std::array<float, 2> pixels_96dpi{};  // width, height
};

struct Page {
  std::uint64_t source_page = 0;
  std::string id;
  std::string svg;
  std::array<float, 4> view_box{};
  std::vector<Slot> text_slots;
  std::vector<Slice> slices;
  std::vector<nlohmann::json> text_blocks;  // as read; objects key-sorted
};

struct Font {
  std::string family;
  std::string path;
  std::string sha256;
  std::uint16_t weight = 0;
  bool italic = false;
};

struct Verification {
  std::string status;
  std::vector<nlohmann::json> checked_pages;  // as read; objects key-sorted
  std::vector<nlohmann::json> compilation_errors;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string pack_id;
  std::string name;
  std::uint64_t source_page_count = 0;
  std::vector<Font> fonts;
  std::vector<Page> pages;
  Verification verification;
};

// Reads a manifest file's complete contents. The error carries the reader's text and the line
// and column where reading stopped.
[[nodiscard]] std::expected<Manifest, json::JsonError> read_manifest(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<Manifest, json::JsonError> read_manifest(std::string_view bytes);

// The manifest as a JSON value: every object's keys in ascending order, floats widened to 64
// bits, a non-finite float as null.
nlohmann::json manifest_value(const Manifest& m);

// The manifest as compact text: keys in the records' order, floats in their shortest 32-bit form
// with ".0" on whole values, a non-finite float as null.
std::string manifest_compact(const Manifest& m);

}  // namespace zorv::carousel_templates

// The field tables live in manifest.cpp.
template <> struct zorv::json::Describe<zorv::carousel_templates::Pass> {
  static void read_json(Reader& r, zorv::carousel_templates::Pass& out);
  static void write_json(Writer& w, const zorv::carousel_templates::Pass& v);
};
template <> struct zorv::json::Describe<zorv::carousel_templates::Slot> {
  static void read_json(Reader& r, zorv::carousel_templates::Slot& out);
  static void write_json(Writer& w, const zorv::carousel_templates::Slot& v);
};
template <> struct zorv::json::Describe<zorv::carousel_templates::Slice> {
  static void read_json(Reader& r, zorv::carousel_templates::Slice& out);
  static void write_json(Writer& w, const zorv::carousel_templates::Slice& v);
};
template <> struct zorv::json::Describe<zorv::carousel_templates::Page> {
  static void read_json(Reader& r, zorv::carousel_templates::Page& out);
  static void write_json(Writer& w, const zorv::carousel_templates::Page& v);
};
template <> struct zorv::json::Describe<zorv::carousel_templates::Font> {
  static void read_json(Reader& r, zorv::carousel_templates::Font& out);
  static void write_json(Writer& w, const zorv::carousel_templates::Font& v);
};
template <> struct zorv::json::Describe<zorv::carousel_templates::Verification> {
  static void read_json(Reader& r, zorv::carousel_templates::Verification& out);
  static void write_json(Writer& w, const zorv::carousel_templates::Verification& v);
};
template <> struct zorv::json::Describe<zorv::carousel_templates::Manifest> {
  static void read_json(Reader& r, zorv::carousel_templates::Manifest& out);
  static void write_json(Writer& w, const zorv::carousel_templates::Manifest& v);
};
