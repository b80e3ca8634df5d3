#include "types/board_presentation.hpp"

#include <charconv>
#include <cmath>
#include <tuple>

namespace zorv::types {

namespace {

struct BoardPresentationTable {
  using T = BoardPresentation;
  static constexpr std::string_view name = "BoardPresentation";
  static constexpr auto fields = ::zorv::json::field_table(
      json::field("role", &T::role, json::Default(), json::OmitWhenAbsent()),
      json::field("fontSize", &T::fontSize, json::Default(), json::OmitWhenAbsent()),
      json::field("fontWeight", &T::fontWeight, json::Default(), json::OmitWhenAbsent()),
      json::field("textAlign", &T::textAlign, json::Default(), json::OmitWhenAbsent()),
      json::field("color", &T::color, json::Default(), json::OmitWhenAbsent()),
      json::field("background", &T::background, json::Default(), json::OmitWhenAbsent()),
      json::field("padding", &T::padding, json::Default(), json::OmitWhenAbsent()),
      json::field("borderRadius", &T::borderRadius, json::Default(), json::OmitWhenAbsent()),
      json::field("fit", &T::fit, json::Default(), json::OmitWhenAbsent()),
      json::field("templateId", &T::templateId, json::Default(), json::OmitWhenAbsent()),
      json::field("slotId", &T::slotId, json::Default(), json::OmitWhenAbsent()),
      json::field("connectorFrom", &T::connectorFrom, json::Default(), json::OmitWhenAbsent()),
      json::field("connectorTo", &T::connectorTo, json::Default(), json::OmitWhenAbsent()));
};

std::string presentation_bound_text(float v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// A float field within [lo, hi], both included; NaN and infinities fail.
std::expected<void, std::string> presentation_range(std::string_view key,
                                                    const std::optional<float>& v, float lo,
                                                    float hi) {
  if (!v || (std::isfinite(*v) && *v >= lo && *v <= hi)) return {};
  return std::unexpected("presentation." + std::string(key) + " must be finite and in " +
                         presentation_bound_text(lo) + "..=" + presentation_bound_text(hi));
}

bool presentation_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool presentation_hex_colour(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!presentation_hex_digit(c)) return false;
  }
  return true;
}

bool presentation_identifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> presentation_id_check(std::string_view key,
                                                       const std::optional<std::string>& v) {
  if (!v || presentation_identifier(*v)) return {};
  return std::unexpected("presentation." + std::string(key) +
                         " must be a 1..=128 character identifier");
}

}  // namespace

std::expected<void, std::string> BoardPresentation::validate() const {
  if (auto r = presentation_range("fontSize", fontSize, 8, 160); !r) return r;
  if (auto r = presentation_range("padding", padding, 0, 128); !r) return r;
  if (auto r = presentation_range("borderRadius", borderRadius, 0, 128); !r) return r;
  if (fontWeight && (*fontWeight < 100 || *fontWeight > 900 || *fontWeight % 100 != 0)) {
    return std::unexpected("presentation.fontWeight must be 100..=900 in steps of 100");
  }
  if (color && !presentation_hex_colour(*color)) {
    return std::unexpected("presentation.color must be #RRGGBB");
  }
  if (background && *background != "transparent" && !presentation_hex_colour(*background)) {
    return std::unexpected("presentation.background must be #RRGGBB or transparent");
  }
  if (auto r = presentation_id_check("templateId", templateId); !r) return r;
  if (auto r = presentation_id_check("slotId", slotId); !r) return r;
  if (auto r = presentation_id_check("connectorFrom", connectorFrom); !r) return r;
  return presentation_id_check("connectorTo", connectorTo);
}

std::optional<BoardPresentation> deserialize_board_presentation(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  BoardPresentation p;
  json::read(r, p);
  if (auto ok = p.validate(); !ok) r.fail_here(std::move(ok.error()));
  return p;
}

}  // namespace zorv::types

namespace zorv::json {

void Describe<types::BoardPresentation>::read_json(Reader& r, types::BoardPresentation& out) {
  read_table<types::BoardPresentationTable>(r, out);
}
void Describe<types::BoardPresentation>::write_json(Writer& w, const types::BoardPresentation& v) {
  write_table<types::BoardPresentationTable>(w, v);
}

}  // namespace zorv::json
