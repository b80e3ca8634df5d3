#pragma once
// zorv::types::BoardPresentation: the style and layout attributes with which a board item of a
// designed layout (a native moodboard or another board template) is drawn: its role, text size,
// weight, alignment and colour, box fill, padding and corner radius, picture fit, the template
// and slot it was laid out from, and a connector's two ends. Every attribute is optional.
//
// JSON form: camel-case keys, present fields only (an empty presentation is {}), read from the
// object or the positional array form; enumerations by their exact lower-case name. The record's
// own reader does not validate; an item reads its "presentation" through
// deserialize_board_presentation, which does. Field table in board_presentation.cpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"

namespace zorv::types {

enum class BoardPresentationRole {
  Title, Subtitle, Heading, Body, Caption, Note, Swatch, Image, Placeholder, Frame, Connector
};
enum class BoardTextAlign { Left, Center, Right };
enum class BoardImageFit { Cover, Contain };

struct BoardPresentation {
  std::optional<BoardPresentationRole> role;
  std::optional<float> fontSize;            // valid: finite, 8..=160
  std::optional<std::uint16_t> fontWeight;  // valid: 100..=900 in steps of 100
  std::optional<BoardTextAlign> textAlign;
  std::optional<std::string> color;         // valid: "#RRGGBB"
  std::optional<std::string> background;    // valid: "#RRGGBB" or "transparent"
  std::optional<float> padding;             // valid: finite, 0..=128
  std::optional<float> borderRadius;        // valid: finite, 0..=128
  std::optional<BoardImageFit> fit;
  std::optional<std::string> templateId;    // valid: identifiers (1..=128 bytes of
  std::optional<std::string> slotId;        // [A-Za-z0-9-.:_])
  std::optional<std::string> connectorFrom;
  std::optional<std::string> connectorTo;

  // Success, or the message of the first rule broken: the three floats, the weight, the two
  // colours, then the four identifiers. Absent fields pass. Changes nothing.
  std::expected<void, std::string> validate() const;

  bool operator==(const BoardPresentation&) const = default;
};

// Reads the value of an item's "presentation" key: null gives nullopt; otherwise the record, which
// must pass validate() (a failure is a read error carrying the validation message, at the reader's
// position after the value). Read errors end the read as every reader's do.
std::optional<BoardPresentation> deserialize_board_presentation(json::Reader& r);

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::BoardPresentationRole> {
  using E = zorv::types::BoardPresentationRole;
  static constexpr std::pair<E, std::string_view> variants[] = {
      {E::Title, "title"},     {E::Subtitle, "subtitle"},       {E::Heading, "heading"},
      {E::Body, "body"},       {E::Caption, "caption"},         {E::Note, "note"},
      {E::Swatch, "swatch"},   {E::Image, "image"},             {E::Placeholder, "placeholder"},
      {E::Frame, "frame"},     {E::Connector, "connector"}};
};

template <> struct zorv::json::Describe<zorv::types::BoardTextAlign> {
  using E = zorv::types::BoardTextAlign;
  static constexpr std::pair<E, std::string_view> variants[] = {
      {E::Left, "left"}, {E::Center, "center"}, {E::Right, "right"}};
};

template <> struct zorv::json::Describe<zorv::types::BoardImageFit> {
  using E = zorv::types::BoardImageFit;
  static constexpr std::pair<E, std::string_view> variants[] = {{E::Cover, "cover"},
                                                                {E::Contain, "contain"}};
};

template <> struct zorv::json::Describe<zorv::types::BoardPresentation> {
  static void read_json(Reader& r, zorv::types::BoardPresentation& out);
  static void write_json(Writer& w, const zorv::types::BoardPresentation& v);
};
