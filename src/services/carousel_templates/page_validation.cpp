/*
 * Checks page SVG against a closed dialect, then against the slots, passes and fonts recorded for
 * the page, and separately checks user text edits before they are applied. validate_page compares
 * the digest first, so a changed source is refused before it is parsed, and then works on the
 * document validate_svg returns. It matches both ways: a declared pass must find its tspan, and a
 * tspan must belong to a declared pass. The id sets and maps hold views into that parsed document
 * and must not outlive it. The edit checks need no document, and override_pass finishes by
 * pointing a changed pass at a font file of the pack.
 */
#include "carousel_templates/page_validation.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/bitmaps.hpp"
#include "carousel_templates/pack_store.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {

namespace {

// The elements of the page dialect, compared case-sensitively.
bool allowed_element(std::string_view name) {
  // Built once, on the first call, and its initialization is thread-safe by the language. The
  // views refer to string literals, so they stay valid for the whole run. A name missing here,
  // such as "script" or "style", makes validate_svg refuse the page.
  static const std::unordered_set<std::string_view> kAllowed = {
      "svg",          "g",
      "defs",         "use",
      "path",         "rect",
      "circle",       "ellipse",
      "line",         "polyline",
      "polygon",      "text",
      "tspan",        "image",
      "linearGradient", "radialGradient",
      "stop",         "pattern",
      "clipPath",     "mask",
      "filter",       "feGaussianBlur",
      "feOffset",     "feFlood",
      "feComposite",  "feMerge",
      "feMergeNode",  "feColorMatrix",
      "feBlend",
  };
  return kAllowed.contains(name);
}

// Maps A to Z and leaves other bytes alone, so the result doesn't depend on the locale and the
// bytes of a multi-byte character are unchanged.
char lower_ascii_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii_byte(a[i]) != lower_ascii_byte(b[i])) return false;
  }
  return true;
}

// True when `s` may hold a Unicode White_Space character: an ASCII blank or control in
// 9..13, or the lead byte of one of the multi-byte ones (U+0085, U+00A0, U+1680, U+2000..,
// U+3000).
bool may_hold_white_space(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A hit may be a false alarm: "©" also begins with 0xC2. That costs a decoding pass in
    // without_white_space, which then drops nothing, while a missed lead byte would let a blank
    // through.
    if (c == ' ' || (c >= 9 && c <= 13) || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3) {
      return true;
    }
  }
  return false;
}

// `value` without any White_Space character; `scratch` holds the copy when one is needed.
std::string_view without_white_space(std::string_view value, std::string& scratch) {
  // The usual case returns the input view without a copy. Otherwise the result points into
  // `scratch` and holds until the next call that reuses it.
  if (!may_hold_white_space(value)) return value;
  scratch.clear();
  scratch.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    // Decoding moves `pos` past one character. The original bytes from `start` are appended rather
    // than a re-encoded character, so what remains is spelled exactly as in the source.
    const char32_t c = text::next_code_point(value, pos);
    if (!text::is_white_space(c)) scratch.append(value.substr(start, pos - start));
  }
  return scratch;
}

using SvgIdSet = std::unordered_set<std::string_view>;

// The paint and at-sign checks of one attribute value (already trimmed).
std::expected<void, AppError> check_svg_value(std::string_view trimmed, const SvgIdSet& ids,
                                          std::string& scratch) {
  // Blanks go first so that the searches below see one spelling: "url( #a )" becomes "url(#a)",
  // and a blank placed inside the word cannot hide a reference.
  const std::string_view value = without_white_space(trimmed, scratch);
  // Every "url(" in any letter case must be the lower-case one.
  for (std::size_t i = 0; i + 4 <= value.size(); ++i) {
    // The cheap test of one letter spares the four-byte comparison at most positions. "URL(#a)" is
    // refused here, since the search below looks for the lower-case spelling and would pass over
    // it.
    if (lower_ascii_byte(value[i]) == 'u' && equal_ignoring_ascii_case(value.substr(i, 4), "url(") &&
        value.substr(i, 4) != "url(") {
      return std::unexpected(invalid("Noncanonical SVG paint syntax."));
    }
  }
  // Cuts the value at each "url(" and judges the piece up to the next one, so a value with several
  // references has all of them checked.
  for (std::size_t at = value.find("url("); at != std::string_view::npos;) {
    const std::size_t piece_begin = at + 4;
    const std::size_t next = value.find("url(", piece_begin);
    const std::string_view piece =
        value.substr(piece_begin, next == std::string_view::npos ? std::string_view::npos
                                                                 : next - piece_begin);
    // A piece must begin with "#", so a quoted reference such as url('#a') is refused along with
    // addresses outside the document.
    if (piece.empty() || piece.front() != '#') {
      return std::unexpected(invalid("External SVG paint references are not allowed."));
    }
    // The id runs from after "#" to the ")". For the piece "#a)" the bracket is at 2, so one
    // character is taken: "a". With no bracket the count becomes huge and substr takes the rest of
    // the piece.
    const std::string_view id = piece.substr(1, piece.find(')') - 1);
    if (!ids.contains(id)) {
      return std::unexpected(invalid("Missing SVG paint reference: " + std::string(id)));
    }
    at = next;
  }
  // Tested on the whole value, not just its paint references: a backslash can start a CSS escape
  // that spells a word differently from the text searched above.
  if (value.find_first_of("@\\") != std::string_view::npos) {
    return std::unexpected(invalid("Unsupported SVG attribute syntax."));
  }
  return {};
}

// Judges the attribute's name before its value, so a refused name is reported whatever it holds.
// Local names are compared, and a match in another letter case is caught too.
std::expected<void, AppError> check_svg_attribute(const xml::Attribute& a, const SvgIdSet& ids,
                                              std::string& scratch) {
  const std::string_view name = a.local;
  if (name.size() == 5 && equal_ignoring_ascii_case(name, "style")) {
    return std::unexpected(invalid("SVG event handlers are not supported."));
  }
  if (name.size() >= 2 && lower_ascii_byte(name[0]) == 'o' && lower_ascii_byte(name[1]) == 'n') {
    return std::unexpected(invalid("SVG event handlers are not supported."));
  }
  // The branch below looks for exactly "href", so "HREF" or "Href" is refused here instead of
  // slipping past the link rules.
  if (name.size() == 4 && equal_ignoring_ascii_case(name, "href") && name != "href") {
    return std::unexpected(invalid("Noncanonical SVG link attribute."));
  }
  const std::string_view value = text::trim(a.value);
  if (name == "href") {
    // Must come before value.front(), which has no defined result on an empty view. A value of
    // blanks alone is empty after the trim and ends here as well.
    if (value.empty()) {
      return std::unexpected(invalid("External SVG references are not allowed; embed raster images."));
    }
    // A link inside the document must name a known id. It then still goes through check_svg_value
    // below, like an ordinary attribute.
    if (value.front() == '#') {
      const std::string_view id = value.substr(1);
      if (!ids.contains(id)) {
        return std::unexpected(invalid("Missing SVG reference: " + std::string(id)));
      }
    } else if (value.starts_with("data:image/png;base64,") ||
               value.starts_with("data:image/jpeg;base64,")) {
      return {};  // the bitmap itself is judged by the page check
    } else {
      return std::unexpected(invalid("External SVG references are not allowed; embed raster images."));
    }
  }
  return check_svg_value(value, ids, scratch);
}

// The nearest element from `id` up that carries an attribute of that local name.
const xml::Attribute* inherited_attribute(const xml::Document& doc, xml::NodeId id, std::string_view name) {
  // The search starts at the element itself, so its own attribute wins over an ancestor's, as SVG
  // inheritance has it.
  for (; id != xml::kNoNode; id = doc.node(id).parent) {
    if (const xml::Attribute* a = doc.attribute(id, name)) return a;
  }
  return nullptr;
}

// A number as the page writes it: plain or exponent notation with an optional sign, nothing
// around it.
std::optional<float> svg_number(std::string_view s) {
  // std::from_chars takes no leading "+", so one is removed. It is kept when another sign follows,
  // which makes "+-5" fail instead of reading as -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  float v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "48" is a number, "48px" is not. A value outside the range of
  // float is an error of from_chars and also gives no number.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Decimal digits with an optional leading "+", within 16 bits.
std::optional<std::uint16_t> svg_weight(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps `v` at 65535 or less before the next multiplication, so the
    // 32-bit sum cannot wrap however long the text is. 65535 passes and 65536 does not.
    if (v > UINT16_MAX) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Trims the blanks outside the quotes, then drops quote characters of either kind from both ends.
// Blanks inside the quotes remain and count in the comparison with the pass.
std::string_view unquoted_family(std::string_view s) {
  s = text::trim(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// Compares the font the SVG would draw with the one the pass records. Family and size must be
// stated on the tspan or an ancestor, while a missing weight counts as 400 and a missing style as
// "normal", the initial values in SVG.
bool font_metadata_matches(const xml::Document& doc, xml::NodeId tspan, const Pass& pass) {
  const xml::Attribute* family = inherited_attribute(doc, tspan, "font-family");
  if (family == nullptr || unquoted_family(family->value) != pass.font_family) return false;
  const xml::Attribute* size = inherited_attribute(doc, tspan, "font-size");
  if (size == nullptr) return false;
  // Sizes may differ by 0.01: 48.005 matches a recorded 48, 48.02 does not. The negated comparison
  // also refuses a NaN, which from_chars can read and for which every ordering test is false.
  const std::optional<float> parsed_size = svg_number(size->value);
  if (!parsed_size ||
      !(std::abs(static_cast<double>(*parsed_size) - static_cast<double>(pass.font_size)) <= 0.01)) {
    return false;
  }
  const xml::Attribute* weight = inherited_attribute(doc, tspan, "font-weight");
  // A weight keyword such as "bold" gives no number and so counts as a mismatch. The SVG has to
  // write the weight in digits.
  const std::optional<std::uint16_t> parsed_weight =
      weight == nullptr ? std::optional<std::uint16_t>(400) : svg_weight(weight->value);
  if (!parsed_weight || *parsed_weight != pass.font_weight) return false;
  const xml::Attribute* style = inherited_attribute(doc, tspan, "font-style");
  return (style == nullptr ? std::string_view("normal") : std::string_view(style->value)) ==
         pass.font_style;
}

// The visual check of this page, when the manifest holds one: the SVG must be the one compared.
std::expected<void, AppError> check_visual_identity(std::string_view svg, const Page& page,
                                                    const Manifest& manifest) {
  // Filled on the first entry that names this page and reused for further ones, so a page without
  // an entry costs no hashing and passes. With several entries for the page, every one must carry
  // the digest.
  std::string digest;
  for (const nlohmann::json& entry : manifest.verification.checked_pages) {
    if (!entry.is_object()) continue;
    const auto number = entry.find("page");
    if (number == entry.end()) continue;
    // The unsigned test comes first because is_number_integer is also true for unsigned values. A
    // fractional number such as 3.0 names no page and its entry is skipped.
    if (number->is_number_unsigned()) {
      if (number->get<std::uint64_t>() != page.source_page) continue;
    } else if (number->is_number_integer()) {
      const auto n = number->get<std::int64_t>();
      // The sign is tested before the cast, which would otherwise turn -1 into a huge page number.
      if (n < 0 || static_cast<std::uint64_t>(n) != page.source_page) continue;
    } else {
      continue;
    }
    if (digest.empty()) digest = hash::sha256_hex(svg);
    const auto recorded = entry.find("svg_sha256");
    // A missing digest, or one that isn't a string, is refused like a wrong one: an entry for the
    // page without a usable digest proves nothing about this SVG.
    if (recorded == entry.end() || !recorded->is_string() ||
        recorded->get_ref<const std::string&>() != digest) {
      return std::unexpected(invalid("Source SVG changed since its visual comparison."));
    }
  }
  return {};
}

// Nodes come in document order, so every parent precedes its children: one pass gives each
// element its level from its parent's.
bool depth_within(const xml::Document& doc, std::size_t max_depth) {
  const auto nodes = doc.nodes();
  std::vector<std::uint32_t> depth(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind != xml::NodeKind::Element) continue;
    const xml::NodeId parent = nodes[i].parent;
    // The root gets level 1, so a limit of 256 admits 256 levels and refuses the 257th. A parent
    // that doesn't precede its child is treated as absent, because its level would not be filled
    // in yet.
    depth[i] = parent == xml::kNoNode || parent >= i ? 1 : depth[parent] + 1;
    if (depth[i] > max_depth) return false;
  }
  return true;
}

constexpr const char* kMetricsError = "Invalid text size, spacing, line height or alignment.";

// Zero is excluded and 1000 included. The finite test turns away NaN and infinity before the range
// matters.
bool text_size_ok(float v) { return std::isfinite(v) && v > 0 && v <= 1000.0F; }
bool letter_spacing_ok(float v) { return std::isfinite(v) && std::abs(v) <= 200.0F; }

}  // namespace

// The order of the steps matters. The depth limit comes before the dialect checks, and the ids of
// the whole document are gathered before any attribute is judged, because a reference may point
// forward to an element defined later.
std::expected<xml::Document, AppError> validate_svg(std::string_view svg) {
  auto parsed = xml::parse(svg);
  if (!parsed) return std::unexpected(invalid("Invalid template SVG: " + parsed.error()));
  const xml::Document& doc = *parsed;
  if (doc.node(doc.root()).local != "svg") {
    return std::unexpected(invalid("Template document must be SVG."));
  }
  if (!depth_within(doc, kMaxPageDepth)) {
    return std::unexpected(invalid("Template page is nested too deeply (more than " +
                                   std::to_string(kMaxPageDepth) + " levels)."));
  }
  SvgIdSet ids;
  for (const xml::Node& n : doc.nodes()) {
    if (n.kind != xml::NodeKind::Element) continue;
    for (const xml::Attribute& a : n.attributes) {
      // insert reports a repeated id. Ids have to be unique for a reference to name one element
      // and for validate_page to find the one tspan of a pass.
      if (a.local == "id" && !ids.insert(a.value).second) {
        return std::unexpected(invalid("Duplicate SVG element ID."));
      }
    }
  }
  // One buffer serves the attributes of the whole page, so its capacity is reused instead of being
  // allocated for each value with blanks.
  std::string scratch;
  for (const xml::Node& n : doc.nodes()) {
    if (n.kind != xml::NodeKind::Element) continue;
    if (!allowed_element(n.local)) return std::unexpected(invalid("Unsupported SVG element."));
    for (const xml::Attribute& a : n.attributes) {
      if (auto ok = check_svg_attribute(a, ids, scratch); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  // A stylesheet instruction, before the root or inside it, is a style sheet the drawing
  // applies like a style element: refused as one.
  for (const std::string& target : doc.instruction_targets()) {
    if (equal_ignoring_ascii_case(target, "xml-stylesheet")) {
      return std::unexpected(invalid("Unsupported SVG element."));
    }
  }
  // `doc` refers to this same object, so the move comes last, after everything that reads through
  // `doc` or the id set.
  return std::move(*parsed);
}

std::expected<void, AppError> validate_page(std::string_view svg, const Page& page,
                                            const Manifest& manifest, const RenderFonts& fonts) {
  if (auto ok = check_visual_identity(svg, page, manifest); !ok) return ok;
  auto parsed = validate_svg(svg);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const xml::Document& doc = *parsed;
  for (xml::NodeId id = 0; id < doc.size(); ++id) {
    const xml::Node& n = doc.node(id);
    if (n.kind != xml::NodeKind::Element || n.local != "image") continue;
    // The attribute check looked at no more than the prefix of the data URL. Here the embedded
    // image itself has to be accepted. Its bytes are dropped, since the success is all that
    // counts.
    if (auto bytes = embedded_bytes(doc, id); !bytes) return std::unexpected(std::move(bytes.error()));
  }
  // Finds a pass's element by id without a walk per pass. validate_svg has refused duplicate ids,
  // so emplace doesn't have to choose between two elements.
  std::unordered_map<std::string_view, xml::NodeId> elements;
  for (xml::NodeId id = 0; id < doc.size(); ++id) {
    const xml::Node& n = doc.node(id);
    if (n.kind != xml::NodeKind::Element) continue;
    for (const xml::Attribute& a : n.attributes) {
      if (a.local == "id") elements.emplace(a.value, id);
    }
  }

  // Both sets span the page: two slots may not share an id, and a pass id may not return in
  // another slot. `pass_ids` is used again below for the check from the SVG's side.
  std::unordered_set<std::string_view> slot_ids;
  std::unordered_set<std::string_view> pass_ids;
  for (const Slot& slot : page.text_slots) {
    if (!slot_ids.insert(slot.id).second || slot.passes.empty()) {
      return std::unexpected(invalid("Duplicate or empty text slot."));
    }
    for (const Pass& pass : slot.passes) {
      if (!pass_ids.insert(pass.id).second) return std::unexpected(invalid("Duplicate text pass."));
      const auto found = elements.find(pass.id);
      if (found == elements.end()) return std::unexpected(invalid("Missing declared SVG text pass."));
      const xml::Node& tspan = doc.node(found->second);
      // Stays empty when the tspan has no children or begins with an element, which then matches
      // an empty slot text alone. The comparison is exact, blanks included.
      std::string_view content;
      if (!tspan.children.empty() && doc.node(tspan.children.front()).kind == xml::NodeKind::Text) {
        content = doc.node(tspan.children.front()).text;
      }
      if (tspan.local != "tspan" || content != slot.text) {
        return std::unexpected(invalid("Text slot content differs from its SVG source."));
      }
      if (!font_metadata_matches(doc, found->second, pass)) {
        return std::unexpected(invalid("SVG font metadata differs for pass " + pass.id + "."));
      }
      // Path and family must match in the same entry of the manifest. A known file under another
      // family's name is refused.
      const bool declared = std::any_of(manifest.fonts.begin(), manifest.fonts.end(), [&](const Font& f) {
        return f.path == pass.font_path && f.family == pass.font_family;
      });
      if (!declared) return std::unexpected(invalid("Undeclared source font."));
      if (auto ok = check_glyphs(fonts, pass, slot.text); !ok) return ok;
    }
  }

  for (const xml::Node& n : doc.nodes()) {
    if (n.kind != xml::NodeKind::Element || n.local != "text") continue;
    for (xml::NodeId child : n.children) {
      const xml::Node& c = doc.node(child);
      // Blanks directly inside a text element are allowed, since they are the indentation between
      // its tspans. Other characters there belong to no pass, so an edit of the slots could not
      // reach them.
      if (c.kind == xml::NodeKind::Text && !text::trim(c.text).empty()) {
        return std::unexpected(invalid("All visible text must be represented by a declared slot."));
      }
    }
  }
  for (xml::NodeId id = 0; id < doc.size(); ++id) {
    const xml::Node& n = doc.node(id);
    if (n.kind != xml::NodeKind::Element || n.local != "tspan") continue;
    const xml::Attribute* a = doc.attribute(id, "id");
    // The counterpart of the slot loop: the SVG may not hold a tspan the page record doesn't know.
    // One without an id is looked up under an empty name rather than skipped.
    if (!pass_ids.contains(a == nullptr ? std::string_view() : std::string_view(a->value))) {
      return std::unexpected(invalid("SVG contains an undeclared text span."));
    }
  }
  return {};
}

// Runs are half-open intervals counted in characters, not bytes. An empty list is valid and leaves
// the text unstyled.
std::expected<void, AppError> validate_runs(std::string_view text, std::span<const TextRun> runs) {
  const std::uint64_t chars = text::char_count(text);
  if (runs.size() > 500) return std::unexpected(invalid("At most 500 styled text ranges."));
  std::uint64_t previous_end = 0;
  for (const TextRun& run : runs) {
    // Runs may touch but not overlap: after 0 to 3, a run 3 to 5 is accepted and 2 to 5 is not.
    // Since `previous_end` grows with each run, this one comparison also enforces the sorted
    // order. Empty runs and runs past the text fail too.
    if (run.start < previous_end || run.start >= run.end || run.end > chars) {
      return std::unexpected(
          invalid("Text ranges must be sorted, nonoverlapping Unicode character intervals."));
    }
    previous_end = run.end;
    // Color and style follow the same rules as a whole block's. A run has no curve to check, so
    // that argument is left empty.
    auto treatment = validate_text_treatment(
        run.color ? std::optional<std::string_view>(*run.color) : std::nullopt, std::nullopt,
        run.font_style ? std::optional<std::string_view>(*run.font_style) : std::nullopt);
    if (!treatment) return treatment;
    if ((run.font_size && !text_size_ok(*run.font_size)) ||
        (run.letter_spacing && !letter_spacing_ok(*run.letter_spacing))) {
      return std::unexpected(invalid(kMetricsError));
    }
  }
  return {};
}

// An absent value passes, since it means the edit leaves that property alone. The four share one
// error text, so the answer doesn't tell which one failed.
std::expected<void, AppError> validate_text_metrics(std::optional<float> size,
                                                    std::optional<float> letter_spacing,
                                                    std::optional<float> line_height,
                                                    std::optional<std::string_view> alignment) {
  // Bounds are those of 32-bit floats: a line height of 0.2 is the float nearest 0.2.
  const bool ok = (!size || text_size_ok(*size)) && (!letter_spacing || letter_spacing_ok(*letter_spacing)) &&
                  (!line_height || (std::isfinite(*line_height) && *line_height >= 0.2F &&
                                    *line_height <= 10.0F)) &&
                  (!alignment || *alignment == "left" || *alignment == "center" ||
                   *alignment == "right");
  if (!ok) return std::unexpected(invalid(kMetricsError));
  return {};
}

// Checks the values that are present, and validate_runs reuses it for a single run. Color comes
// first, then curve, then style, and the first failure is the answer.
std::expected<void, AppError> validate_text_treatment(std::optional<std::string_view> color,
                                                      std::optional<float> curve,
                                                      std::optional<std::string_view> font_style) {
  if (color) {
    const auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    const std::string_view c = *color;
    // The length is tested first, so reading c[0] and starting after it are valid even for an
    // empty string. "#1a2B3c" passes; "#fff" and color names do not.
    if (c.size() != 7 || c[0] != '#' || !std::all_of(c.begin() + 1, c.end(), hex)) {
      return std::unexpected(invalid("Text color must be #RRGGBB."));
    }
  }
  // Both ends are allowed, and the sign is free. The finite test refuses a NaN.
  if (curve && !(std::isfinite(*curve) && std::abs(*curve) <= 180.0F)) {
    return std::unexpected(invalid("Text curve must be between -180 and 180 degrees."));
  }
  if (font_style && *font_style != "normal" && *font_style != "italic") {
    return std::unexpected(invalid("Choose a normal or italic font face."));
  }
  return {};
}

// Works on a copy, so the caller's pass stays as it was and fields the edit doesn't set keep their
// values. The face is looked up again even when only the size changed.
std::expected<Pass, AppError> override_pass(const Pass& pass, const BlockEdit& edit,
                                            std::span<const Font> fonts) {
  Pass out = pass;
  if (edit.font_size) out.font_size = *edit.font_size;
  if (edit.font_family) out.font_family = *edit.font_family;
  if (edit.font_weight) out.font_weight = *edit.font_weight;
  if (edit.font_style) out.font_style = *edit.font_style;
  const bool italic = out.font_style == "italic";
  for (const Font& f : fonts) {
    // Nothing near is substituted. A 400 pass edited to 700 takes the path of the pack's 700 face
    // in the same family and style, and without such a face the edit is refused.
    if (f.family == out.font_family && f.weight == out.font_weight && f.italic == italic) {
      out.font_path = f.path;
      return out;
    }
  }
  return std::unexpected(invalid("Choose an exact font face from this template pack."));
}

}  // namespace zorv::carousel_templates
