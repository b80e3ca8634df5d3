/*
 * Removes the clip-path attributes that only cut SVG markup to the page's own rectangle.
 * Definitions and markup are each wrapped and parsed, the clipPaths are indexed by id, and each
 * one that the markup refers to is judged once. The attributes to drop are collected as splices
 * and cut from the wrapped text in one go, after which the wrapper comes off. A clip that does not
 * fit the rules stays, except that an unreadable matrix number fails the whole call.
 */
#include "carousel_templates/viewport_clip.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/pack_store.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {
namespace {
namespace viewport_detail {

// The whole text as one 32-bit float; nothing when any byte is left over.
std::optional<float> whole_float(std::string_view s) {
  float v = 0;
  if (s.empty()) return std::nullopt;
  // from_chars skips no leading space and takes no "+", so " 12" and "+12" are refused. It does
  // read "nan" and "inf"; the comparisons in judge turn those into Keep.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "M0 0H{w}V{h}H0Z" read as (w, h).
std::optional<std::pair<float, float>> page_rectangle(std::string_view d) {
  constexpr std::string_view kHead = "M0 0H", kTail = "H0Z";
  // Eight bytes are the five of the head and the three of the tail. "M0 0H0Z" has seven and passes
  // both text tests by sharing its "H", which would make the length below wrap. "M0
  // 0H1080V1350H0Z" leaves "1080V1350" and gives (1080, 1350).
  if (d.size() < 8 || !d.starts_with(kHead) || !d.ends_with(kTail)) return std::nullopt;
  const std::string_view inner = d.substr(kHead.size(), d.size() - kHead.size() - kTail.size());
  const std::size_t v = inner.find('V');
  if (v == std::string_view::npos) return std::nullopt;
  const auto w = whole_float(inner.substr(0, v));
  const auto h = whole_float(inner.substr(v + 1));
  if (!w || !h) return std::nullopt;
  return std::pair(*w, *h);
}

// Keep leaves the attribute in place, Remove cuts it, and BadMatrix ends the whole call with an
// error.
enum class Verdict : std::uint8_t { Keep, Remove, BadMatrix };

// The path's transform: a "matrix(…)" read as floats (any unreadable piece: BadMatrix), every
// other form the identity. Nothing when the matrix does not hold exactly six values.
std::expected<std::optional<std::array<float, 6>>, Verdict> path_matrix(const xml::Document& doc, xml::NodeId path) {
  constexpr std::array<float, 6> kIdentity = {1, 0, 0, 1, 0, 0};
  const xml::Attribute* t = doc.attribute(path, "transform");
  if (t == nullptr) return kIdentity;
  const std::string_view v = t->value;
  constexpr std::string_view kOpen = "matrix(";
  // "matrix()" is eight bytes, one short of the minimum, and so reads as the identity.
  if (!v.starts_with(kOpen) || !v.ends_with(')') || v.size() < kOpen.size() + 2) return kIdentity;
  const std::string_view inner = v.substr(kOpen.size(), v.size() - kOpen.size() - 1);
  std::vector<float> values;
  std::size_t begin = 0;
  const auto take = [&](std::size_t end) -> bool {
    // Separators in a row leave an empty piece, which is skipped: "1, 0" gives two values, not
    // three.
    if (end <= begin) return true;
    const auto f = whole_float(inner.substr(begin, end - begin));
    if (!f) return false;
    values.push_back(*f);
    return true;
  };
  for (std::size_t pos = 0; pos < inner.size();) {
    // `at` is where the code point starts and `pos` where the next one does, so a separator of
    // several bytes is left out whole.
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(inner, pos);
    if (c == U',' || text::is_white_space(c)) {
      if (!take(at)) return std::unexpected(Verdict::BadMatrix);
      begin = pos;
    }
  }
  // The last value has no separator after it. Pieces are read before they are counted: "matrix(1 0
  // 0 x)" is BadMatrix, while "matrix(1 0 0 1)" gives nothing and the clip is kept.
  if (!take(inner.size())) return std::unexpected(Verdict::BadMatrix);
  if (values.size() != 6) return std::nullopt;
  return std::array<float, 6>{values[0], values[1], values[2], values[3], values[4], values[5]};
}

// The rules a referenced clipPath must meet to be the page's own rectangle, in their order.
Verdict judge(const xml::Document& defs, xml::NodeId clip, float width, float height) {
  // The attribute's presence is enough to keep the clip, even when its value would change nothing.
  if (defs.attribute(clip, "transform") != nullptr) return Verdict::Keep;
  // With these units the path is measured in fractions of the clipped element's box, so its
  // numbers cannot be compared with the page size.
  if (const xml::Attribute* units = defs.attribute(clip, "clipPathUnits");
      units != nullptr && units->value == "objectBoundingBox") {
    return Verdict::Keep;
  }
  xml::NodeId only = xml::kNoNode;
  for (xml::NodeId child : defs.node(clip).children) {
    if (defs.node(child).kind != xml::NodeKind::Element) continue;
    // Exactly one child element is allowed, since a second shape would add to the clipped area.
    // Text and comments between elements do not count.
    if (only != xml::kNoNode) return Verdict::Keep;
    only = child;
  }
  if (only == xml::kNoNode || defs.node(only).local != "path") return Verdict::Keep;
  const xml::Attribute* d = defs.attribute(only, "d");
  const auto rect = d == nullptr ? std::nullopt : page_rectangle(d->value);
  if (!rect) return Verdict::Keep;
  // Read only after the path has proved to be a rectangle, so an unreadable matrix on another
  // shape keeps the clip and does not fail the call.
  const auto m = path_matrix(defs, only);
  if (!m) return m.error();
  if (!*m) return Verdict::Keep;
  const std::array<float, 6>& t = **m;
  constexpr float kFlat = 0.00001f;
  // Only scaling may remain: t[1] and t[2] turn or skew, t[4] and t[5] move. Testing for "not
  // small" this way round also catches NaN, for which each comparison is false.
  if (!(std::fabs(t[1]) < kFlat && std::fabs(t[2]) < kFlat && std::fabs(t[4]) < kFlat && std::fabs(t[5]) < kFlat)) {
    return Verdict::Keep;
  }
  // "M0 0H1440V1800H0Z" under "matrix(0.75 0 0 0.75 0 0)" comes to 1080 by 1350 and is removed on
  // a page of that size.
  const bool page_sized =
      std::fabs(rect->first * t[0] - width) < 0.01f && std::fabs(rect->second * t[3] - height) < 0.01f;
  return page_sized ? Verdict::Remove : Verdict::Keep;
}

}  // namespace viewport_detail
}  // namespace

std::expected<std::string, AppError> without_viewport_clip(std::string_view defs, std::string_view markup,
                                                           float width, float height) {
  using namespace viewport_detail;
  const std::string defs_text = wrapped::wrap(defs);
  auto defs_doc = xml::parse(defs_text);
  if (!defs_doc) return std::unexpected(invalid(std::move(defs_doc.error())));
  const std::string unit_text = wrapped::wrap(markup);
  auto unit_doc = xml::parse(unit_text);
  if (!unit_doc) return std::unexpected(invalid(std::move(unit_doc.error())));

  // The first clipPath of each id, and each id's verdict once judged.
  std::map<std::string_view, xml::NodeId> clips;
  // emplace leaves an id that is already there alone, which makes the first clipPath win. The keys
  // are views, so the parsed definitions must outlive both maps.
  for (xml::NodeId n = 0; n < defs_doc->size(); ++n) {
    const xml::Node& node = defs_doc->node(n);
    if (node.kind != xml::NodeKind::Element || node.local != "clipPath") continue;
    if (const xml::Attribute* id = defs_doc->attribute(n, "id")) clips.emplace(id->value, n);
  }
  std::map<std::string_view, Verdict> verdicts;

  std::vector<Splice> removals;
  for (xml::NodeId n = 0; n < unit_doc->size(); ++n) {
    const xml::Node& node = unit_doc->node(n);
    if (node.kind != xml::NodeKind::Element) continue;
    for (const xml::Attribute& a : node.attributes) {
      if (a.local != "clip-path") continue;
      const std::string_view v = a.value;
      // "url(#" and ")" take six bytes: "url(#page)" has ten, so four are left for the id "page".
      // Other spellings, such as a quoted id, are left alone.
      if (v.size() < 6 || !v.starts_with("url(#") || !v.ends_with(')')) continue;
      const std::string_view id = v.substr(5, v.size() - 6);
      const auto clip = clips.find(id);
      if (clip == clips.end()) continue;
      auto [it, fresh] = verdicts.try_emplace(clip->first, Verdict::Keep);
      // The Keep put in by try_emplace is only a placeholder until this line. A clipPath that
      // nothing refers to is never judged, so its matrix cannot fail the call.
      if (fresh) it->second = judge(*defs_doc, clip->second, width, height);
      if (it->second == Verdict::BadMatrix) return std::unexpected(invalid("Invalid viewport clip transform."));
      if (it->second == Verdict::Remove) removals.push_back({a.whole, {}});
    }
  }
  // Nothing to cut gives back the caller's text byte for byte, though both inputs still had to
  // parse.
  if (removals.empty()) return std::string(markup);
  // The ranges were taken from the wrapped text, so the cuts must be made there before unwrapping;
  // applied to `markup` they would be off by the wrapper.
  return std::string(wrapped::unwrap(apply_splices(unit_text, std::move(removals))));
}

}  // namespace zorv::carousel_templates
