/*
 * Turns tool arguments and a registry payload into a checked Request and Layout, or into the first
 * error met. parse refuses unknown argument keys, reads both JSON values, checks the fields that
 * stand alone, then hands over to check_layout and check_request_against. The Describe functions
 * at the end bind the same field tables to the JSON reader and writer, so one table settles both
 * the keys read and the keys written. No state is kept and no board is looked at, so whether the
 * itemIds exist on a board is not decided here.
 */
#include "moodboard_templates/layout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "moodboard_templates/hex_color.hpp"

namespace zorv::moodboard_templates {

namespace {

using json::Default;
using json::field;

struct SlotTable {
  using T = Slot;
  static constexpr std::string_view name = "Slot";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("kind", &T::kind), field("x", &T::x), field("y", &T::y),
      field("w", &T::w), field("h", &T::h), field("z", &T::z), field("text", &T::text),
      field("color", &T::color), field("presentation", &T::presentation, Default()));
};

struct ConnectionTable {
  using T = Connection;
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = ::zorv::json::field_table(field("from", &T::from), field("to", &T::to));
};

struct LayoutTable {
  using T = Layout;
  static constexpr std::string_view name = "Layout";
  static constexpr auto fields = ::zorv::json::field_table(
      field("surface", &T::surface), field("layoutVersion", &T::layoutVersion),
      field("id", &T::id), field("name", &T::name), field("width", &T::width),
      field("height", &T::height), field("slots", &T::slots),
      field("connections", &T::connections, Default()));
};

struct RequestTable {
  using T = Request;
  static constexpr std::string_view name = "Request";
  // itemIds carries no Default(), unlike the other two containers, textBySlot and palette; this
  // goes with parse's message that explicit itemIds are required.
  static constexpr auto fields = ::zorv::json::field_table(
      field("templateId", &T::templateId), field("itemIds", &T::itemIds),
      field("label", &T::label), field("textBySlot", &T::textBySlot, Default()),
      field("palette", &T::palette, Default()), field("x", &T::x), field("y", &T::y),
      field("instanceId", &T::instanceId));
};

// The eight keys of RequestTable, then five that parse lets through although no Request field
// receives them. A new argument has to be added both here and to RequestTable, or parse refuses it
// as unknown.
constexpr std::array<std::string_view, 13> kArgumentKeys = {
    "templateId", "itemIds", "label",    "textBySlot", "palette",    "x",      "y",
    "instanceId", "fileId",  "filePath", "projectId",  "project_id", "project"};
constexpr std::array<std::string_view, 6> kColorNames = {"gray",   "blue",   "pink",
                                                         "green",  "yellow", "purple"};
constexpr std::size_t kMaxSlots = 256;
constexpr std::size_t kMaxConnections = 256;
// This limit and kMaxText count bytes, not characters, so an accented letter in UTF-8 uses up two
// or more. The error texts spell out 240 and 20000, so a change here must be made there too.
constexpr std::size_t kMaxLabel = 240;
constexpr std::size_t kMaxText = 20000;
constexpr std::size_t kMaxItemId = 256;
constexpr std::size_t kMaxOverrides = 256;
constexpr float kBoardBound = 50000;
// Slack for slots that touch the layout's edge, where float sums may land slightly outside. In a
// layout 1200 wide, a slot at x 1000 with w 200.005 passes and one with w 200.02 does not.
constexpr float kEdgeTolerance = 0.01F;

template <std::size_t N>
bool listed_name(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

std::unexpected<AppError> parse_failure(std::string text) { return std::unexpected(bad(std::move(text))); }

// Only the presentation role counts, not the slot's kind; the number of these slots is the upper
// limit for the request's palette.
bool is_swatch_slot(const Slot& slot) {
  return slot.presentation.role == types::BoardPresentationRole::Swatch;
}

// The pointer goes into layout.slots and holds only while that vector is unchanged; null means
// that no slot has this id.
const Slot* layout_slot(const Layout& layout, std::string_view id) {
  for (const Slot& s : layout.slots) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The layout's own shape, slot by slot, then its connections.
std::expected<void, AppError> check_layout(const Layout& layout) {
  // Testing the layout as a rectangle at 0, 0 puts its width and height under the same 10 to 10000
  // limits as a slot.
  if (layout.slots.empty() || layout.slots.size() > kMaxSlots ||
      layout.connections.size() > kMaxConnections ||
      !valid_rect(0, 0, layout.width, layout.height)) {
    return parse_failure("Invalid native moodboard dimensions or slot count.");
  }
  // The set holds views of the ids inside layout.slots, so it costs no string copies but must not
  // outlive the layout. Once the loop is done it holds every slot id, which the connection check
  // below relies on.
  std::set<std::string_view> seen;
  for (const Slot& s : layout.slots) {
    const bool inside = s.x >= -kEdgeTolerance && s.y >= -kEdgeTolerance &&
                        s.x + s.w <= layout.width + kEdgeTolerance &&
                        s.y + s.h <= layout.height + kEdgeTolerance;
    const bool kind_ok = s.kind == "note" || s.kind == "photo" || s.kind == "frame";
    // The insert is part of the condition: it records a well-formed id and reports a repeated one
    // in the same step. It has to stay after identifier and before the tests that can end the
    // condition early.
    if (!identifier(s.id) || !seen.insert(s.id).second || !kind_ok ||
        !valid_rect(s.x, s.y, s.w, s.h) || !inside || s.z < 0 || s.z > 100000) {
      return parse_failure("Invalid or duplicate native moodboard slot: " + s.id);
    }
    if (auto ok = s.presentation.validate(); !ok) return parse_failure(std::move(ok.error()));
    // Endpoints within a presentation are refused, so that the connections list, whose ids are
    // checked against the slots below, is the one place where a catalog layout links its slots.
    if (s.presentation.connectorFrom || s.presentation.connectorTo) {
      return parse_failure("Catalog connectors must use connections with local slot IDs.");
    }
    if (s.text && s.text->size() > kMaxText) {
      return parse_failure("Catalog text exceeds the native moodboard limit.");
    }
    if (s.color && !listed_name(kColorNames, *s.color) && !hex_color(*s.color)) {
      return parse_failure("Invalid catalog slot color.");
    }
  }
  for (const Connection& c : layout.connections) {
    // Both directions between two slots, or the same pair twice, pass this test; only a loop onto
    // one slot or an unknown id is refused.
    if (c.from == c.to || !seen.contains(c.from) || !seen.contains(c.to)) {
      return parse_failure("Native moodboard connection endpoints must name distinct existing slots.");
    }
  }
  return {};
}

// What the request asks of the layout's slots.
std::expected<void, AppError> check_request_against(const Request& request, const Layout& layout) {
  const auto photos = static_cast<std::size_t>(std::count_if(
      layout.slots.begin(), layout.slots.end(), [](const Slot& s) { return s.kind == "photo"; }));
  // Fewer photos than slots are fine. With three photo slots, zero to three ids pass and a fourth
  // is refused with both counts in the text, so that the caller can shorten the list.
  if (request.itemIds.size() > photos) {
    return parse_failure("This template has " + std::to_string(photos) + " image slots; received " +
                std::to_string(request.itemIds.size()) + " references. Select at most " +
                std::to_string(photos) + " photos.");
  }
  std::set<std::string_view> ids;
  for (const std::string& id : request.itemIds) {
    if (id.empty() || id.size() > kMaxItemId || !ids.insert(id).second) {
      return parse_failure("itemIds must contain unique, nonempty existing photo IDs.");
    }
  }
  if (request.textBySlot.size() > kMaxOverrides) return parse_failure("Too many textBySlot overrides.");
  for (const auto& [slot_id, text] : request.textBySlot) {
    // The lookup comes before the kind test so that a misspelled slot id gets its own message
    // instead of the one about note slots.
    const Slot* slot = layout_slot(layout, slot_id);
    if (!slot) return parse_failure("Unknown textBySlot slot: " + slot_id);
    if (slot->kind != "note" || text.size() > kMaxText) {
      return parse_failure("textBySlot accepts only editable note slots, at most 20000 bytes each.");
    }
  }
  const auto swatches = static_cast<std::size_t>(
      std::count_if(layout.slots.begin(), layout.slots.end(), is_swatch_slot));
  const bool colours_ok = std::all_of(request.palette.begin(), request.palette.end(),
                                      [](const std::string& c) { return hex_color(c); });
  // Too many colours and a malformed colour share one message. Named colours such as "blue", which
  // a slot's color may use, are refused here, since only hex_color is asked.
  if (request.palette.size() > swatches || !colours_ok) {
    return parse_failure("palette accepts at most " + std::to_string(swatches) +
                " literal #RRGGBB colors.");
  }
  return {};
}

}  // namespace

// The ranges are compared directly instead of through isalnum, so the answer does not depend on
// the locale, and bytes outside ASCII are refused.
bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 100) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// The far edges are tested as well as the corner: x 49995 with w 10 ends at 50005 and is refused,
// though x itself is in range.
bool valid_rect(float x, float y, float w, float h) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
    return false;
  }
  return x >= -kBoardBound && y >= -kBoardBound && w >= 10 && w <= 10000 && h >= 10 &&
         h <= 10000 && x + w <= kBoardBound && y + h <= kBoardBound;
}

AppError bad(std::string text) { return AppError::client(400, std::move(text)); }
AppError conflict(std::string text) { return AppError::client(409, std::move(text)); }

std::expected<Parsed, AppError> parse(const nlohmann::json& arguments,
                                      const nlohmann::json& payload) {
  if (!arguments.is_object()) return parse_failure("Moodboard arguments must be an object.");
  // nlohmann::json keeps object keys sorted by their bytes.
  for (const auto& [key, value] : arguments.items()) {
    // The record readers ignore keys they do not know, so without this test a misspelled argument
    // would be dropped silently. With several unknown keys, the first in byte order is named.
    if (!listed_name(kArgumentKeys, key)) return parse_failure("Unknown native moodboard argument: " + key);
  }
  auto request = json::from_value<Request>(arguments);
  if (!request) {
    return parse_failure("Invalid moodboard arguments (explicit itemIds required): " +
                request.error().message());
  }
  // Both "tpl-moodboard-x" and "x" are accepted and become "x". This must happen before the
  // comparison with layout->id below, which holds the bare id.
  if (request->templateId.starts_with(kTemplatePrefix)) {
    request->templateId.erase(0, kTemplatePrefix.size());
  }
  auto layout = json::from_value<Layout>(payload);
  if (!layout) {
    return parse_failure("Invalid native moodboard catalog payload: " + layout.error().message());
  }
  if (layout->surface != "board" || layout->layoutVersion != 1 ||
      layout->id != request->templateId || !identifier(layout->id)) {
    return parse_failure("templateId must name a built-in native Board template with layoutVersion 1.");
  }
  if (request->instanceId && !identifier(*request->instanceId)) {
    return parse_failure("instanceId must be 1..100 ASCII letters, digits, dots, underscores or hyphens.");
  }
  // A label of spaces alone is refused, but the trimmed text serves only this test; an accepted
  // label keeps its outer spaces.
  if (request->label &&
      (request->label->size() > kMaxLabel || text::trim(*request->label).empty())) {
    return parse_failure("label must contain 1..240 bytes of plain text.");
  }
  if (request->x.has_value() != request->y.has_value()) {
    return parse_failure("Supply both x and y, or omit both for automatic placement.");
  }
  // One test is enough for both values, because the check above has made sure that y is present
  // whenever x is. Exactly 50000 or -50000 still passes.
  if (request->x) {
    for (float v : {*request->x, *request->y}) {
      if (!std::isfinite(v) || std::fabs(v) > kBoardBound) {
        return parse_failure("Placement coordinates must be finite and within Board bounds.");
      }
    }
  }
  // The layout goes first because the request check looks slots up by id and takes the first
  // match, which is the only one once ids are known to be unique.
  if (auto ok = check_layout(*layout); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_request_against(*request, *layout); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return Parsed{std::move(*request), std::move(*layout)};
}

}  // namespace zorv::moodboard_templates

namespace zorv::json {

namespace mt = zorv::moodboard_templates;

// These definitions stay in this source file because the tables they name are in its unnamed
// namespace and cannot be reached from elsewhere.
void Describe<mt::Slot>::read_json(Reader& r, mt::Slot& out) { read_table<mt::SlotTable>(r, out); }
void Describe<mt::Slot>::write_json(Writer& w, const mt::Slot& v) {
  write_table<mt::SlotTable>(w, v);
}
void Describe<mt::Connection>::read_json(Reader& r, mt::Connection& out) {
  read_table<mt::ConnectionTable>(r, out);
}
void Describe<mt::Connection>::write_json(Writer& w, const mt::Connection& v) {
  write_table<mt::ConnectionTable>(w, v);
}
void Describe<mt::Layout>::read_json(Reader& r, mt::Layout& out) {
  read_table<mt::LayoutTable>(r, out);
}
void Describe<mt::Layout>::write_json(Writer& w, const mt::Layout& v) {
  write_table<mt::LayoutTable>(w, v);
}
void Describe<mt::Request>::read_json(Reader& r, mt::Request& out) {
  read_table<mt::RequestTable>(r, out);
}
void Describe<mt::Request>::write_json(Writer& w, const mt::Request& v) {
  write_table<mt::RequestTable>(w, v);
}

}  // namespace zorv::json
