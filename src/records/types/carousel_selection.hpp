#pragma once
// zorv::types carousel selection records: a `Selection` names one page of a carousel template
// pack and carries every edit made on top of it (replacement texts and images, block edits with
// styled runs, layer edits, added layers, layer copies, groups and image crops). The records
// live here, below both the carousel store that keeps them and the template renderer that
// applies them.
//
// JSON forms: read from a parsed value or from text, in the object form (unknown keys refused,
// a repeated key refused, a repeated key inside a map keeps its last value) or the positional
// array form; written as compact text, pretty text (declaration order) and as a value (keys in
// ascending byte order, floats widened to 64 bits). The records carry values only: ranges,
// identifiers and references are checked where an edit is applied. Plain values: copying a
// record copies everything in it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "types/f32_array.hpp"

namespace zorv::types {

// Styled character range of a text; `start` and `end` count Unicode scalar values.
struct TextRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::string> color;
  std::optional<std::string> font_family;
  std::optional<std::uint16_t> font_weight;
  std::optional<std::string> font_style;
  std::optional<float> font_size;
  std::optional<float> letter_spacing;
  bool operator==(const TextRun&) const = default;
};

// New text and style of one source text block.
struct BlockEdit {
  std::string text;
  std::vector<TextRun> text_runs;
  std::optional<std::string> color;
  std::optional<std::string> font_family;
  std::optional<std::uint16_t> font_weight;
  std::optional<std::string> font_style;
  std::optional<float> font_size;
  std::optional<float> letter_spacing;
  std::optional<float> line_height;
  std::optional<std::string> alignment;
  std::optional<float> curve;
  bool operator==(const BlockEdit&) const = default;
};

// Move, scale, turn, opacity, visibility and stacking of one layer; the defaults are the
// identity edit.
struct LayerEdit {
  float dx = 0;
  float dy = 0;
  float scale_x = 1;
  float scale_y = 1;
  float rotation = 0;
  float opacity = 1;
  bool hidden = false;
  std::optional<std::int32_t> z_index;
  bool operator==(const LayerEdit&) const = default;
};

// A text or image layer added to the page; `bounds` is [x, y, width, height].
struct AddedLayer {
  std::string id;
  std::string kind;
  std::array<float, 4> bounds{};
  std::optional<std::string> text;
  std::vector<TextRun> text_runs;
  std::optional<std::string> asset_filename;
  std::optional<std::string> font_family;
  std::optional<float> font_size;
  std::optional<std::uint16_t> font_weight;
  std::optional<std::string> font_style;
  std::optional<std::string> color;
  std::optional<std::string> alignment;
  std::optional<float> letter_spacing;
  std::optional<float> line_height;
  std::optional<float> curve;
  bool operator==(const AddedLayer&) const = default;
};

// A duplicate of an original page layer.
struct LayerCopy {
  std::string id;
  std::string source_layer_id;
  bool operator==(const LayerCopy&) const = default;
};

// A named group of layers.
struct LayerGroup {
  std::string id;
  std::string name;
  std::vector<std::string> layer_ids;
  bool operator==(const LayerGroup&) const = default;
};

// The kept rectangle of an image layer's bitmap, as fractions of its width and height.
struct ImageCrop {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const ImageCrop&) const = default;
};

struct Selection {
  std::string pack_id;
  std::string page_id;
  std::map<std::string, std::string> replacements;
  std::uint64_t slice_index = 0;
  std::map<std::string, std::string> image_replacements;
  std::map<std::string, LayerEdit> layer_edits;
  std::map<std::string, BlockEdit> block_edits;
  std::vector<AddedLayer> added_layers;
  std::vector<LayerGroup> groups;
  std::vector<LayerCopy> layer_copies;
  std::map<std::string, ImageCrop> image_crops;
  bool operator==(const Selection&) const = default;
};

// The style of a source text block as the editor document shows it. Written only, as a value
// (json::to_value): every optional key left out when absent, `mixed` always present.
struct TextStyle {
  std::optional<std::string> color;
  std::optional<std::string> font_family;
  std::optional<std::uint16_t> font_weight;
  std::optional<std::string> font_style;
  std::optional<float> curve;
  std::optional<float> font_size;
  std::optional<float> letter_spacing;
  std::optional<float> line_height;
  std::optional<std::string> alignment;
  bool mixed = false;
  bool operator==(const TextStyle&) const = default;
};

}  // namespace zorv::types

// The field tables live in carousel_selection.cpp.
template <> struct zorv::json::Describe<zorv::types::TextRun> {
  static void read_json(Reader& r, zorv::types::TextRun& out);
  static void write_json(Writer& w, const zorv::types::TextRun& v);
};
template <> struct zorv::json::Describe<zorv::types::BlockEdit> {
  static void read_json(Reader& r, zorv::types::BlockEdit& out);
  static void write_json(Writer& w, const zorv::types::BlockEdit& v);
};
template <> struct zorv::json::Describe<zorv::types::LayerEdit> {
  static void read_json(Reader& r, zorv::types::LayerEdit& out);
  static void write_json(Writer& w, const zorv::types::LayerEdit& v);
};
template <> struct zorv::json::Describe<zorv::types::AddedLayer> {
  static void read_json(Reader& r, zorv::types::AddedLayer& out);
  static void write_json(Writer& w, const zorv::types::AddedLayer& v);
};
template <> struct zorv::json::Describe<zorv::types::LayerCopy> {
  static void read_json(Reader& r, zorv::types::LayerCopy& out);
  static void write_json(Writer& w, const zorv::types::LayerCopy& v);
};
template <> struct zorv::json::Describe<zorv::types::LayerGroup> {
  static void read_json(Reader& r, zorv::types::LayerGroup& out);
  static void write_json(Writer& w, const zorv::types::LayerGroup& v);
};
template <> struct zorv::json::Describe<zorv::types::ImageCrop> {
  static void read_json(Reader& r, zorv::types::ImageCrop& out);
  static void write_json(Writer& w, const zorv::types::ImageCrop& v);
};
template <> struct zorv::json::Describe<zorv::types::Selection> {
  static void read_json(Reader& r, zorv::types::Selection& out);
  static void write_json(Writer& w, const zorv::types::Selection& v);
};

template <> struct zorv::json::Describe<zorv::types::TextStyle> {
  static void write_json(Writer& w, const zorv::types::TextStyle& v);
};
