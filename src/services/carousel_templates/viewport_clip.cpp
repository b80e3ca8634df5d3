#include "carousel_templates/viewport_clip.hpp"

#include <expat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "M0 0H{w}V{h}H0Z" read as (w, h).
std::optional<std::pair<float, float>> page_rectangle(std::string_view d) {
  constexpr std::string_view kHead = "M0 0H", kTail = "H0Z";
  if (d.size() < 8 || !d.starts_with(kHead) || !d.ends_with(kTail)) return std::nullopt;
  const std::string_view inner = d.substr(kHead.size(), d.size() - kHead.size() - kTail.size());
  const std::size_t v = inner.find('V');
  if (v == std::string_view::npos) return std::nullopt;
  const auto w = whole_float(inner.substr(0, v));
  const auto h = whole_float(inner.substr(v + 1));
  if (!w || !h) return std::nullopt;
  return std::pair(*w, *h);
}

enum class Verdict : std::uint8_t { Keep, Remove, BadMatrix };

// What the rules read of one clipPath element.
using Matrix = std::expected<std::optional<std::array<float, 6>>, Verdict>;

// What the rules read of one clipPath element, the path's numbers read as its element is met.
struct Clip {
  bool own_transform = false;
  bool bounding_box_units = false;
  std::size_t children = 0;  // child elements
  bool path_first = false;   // the first child element is a `path`
  std::optional<std::pair<float, float>> rect;  // the path's rectangle, when its `d` has the form
  Matrix matrix = std::nullopt;                 // the path's transform, read when it has
  std::optional<Verdict> verdict;               // once a reference asked
};

// The path's transform: a "matrix(…)" read as floats (any unreadable piece: BadMatrix), every
// other form the identity. Nothing when the matrix does not hold exactly six values.
Matrix path_matrix(const XML_Char* transform) {
  constexpr std::array<float, 6> kIdentity = {1, 0, 0, 1, 0, 0};
  if (transform == nullptr) return kIdentity;
  const std::string_view v = transform;
  constexpr std::string_view kOpen = "matrix(";
  if (!v.starts_with(kOpen) || !v.ends_with(')') || v.size() < kOpen.size() + 2) return kIdentity;
  const std::string_view inner = v.substr(kOpen.size(), v.size() - kOpen.size() - 1);
  std::vector<float> values;
  std::size_t begin = 0;
  const auto take = [&](std::size_t end) -> bool {
    if (end <= begin) return true;
    const auto f = whole_float(inner.substr(begin, end - begin));
    if (!f) return false;
    values.push_back(*f);
    return true;
  };
  for (std::size_t pos = 0; pos < inner.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(inner, pos);
    if (c == U',' || text::is_white_space(c)) {
      if (!take(at)) return std::unexpected(Verdict::BadMatrix);
      begin = pos;
    }
  }
  if (!take(inner.size())) return std::unexpected(Verdict::BadMatrix);
  if (values.size() != 6) return std::nullopt;
  return std::array<float, 6>{values[0], values[1], values[2], values[3], values[4], values[5]};
}

// The rules a referenced clipPath must meet to be the page's own rectangle, in their order.
Verdict judge(const Clip& clip, float width, float height) {
  if (clip.own_transform || clip.bounding_box_units) return Verdict::Keep;
  if (clip.children != 1 || !clip.path_first) return Verdict::Keep;
  const auto& rect = clip.rect;
  if (!rect) return Verdict::Keep;
  const Matrix& m = clip.matrix;
  if (!m) return m.error();
  if (!*m) return Verdict::Keep;
  const std::array<float, 6>& t = **m;
  constexpr float kFlat = 0.00001f;
  if (!(std::fabs(t[1]) < kFlat && std::fabs(t[2]) < kFlat && std::fabs(t[4]) < kFlat && std::fabs(t[5]) < kFlat)) {
    return Verdict::Keep;
  }
  const bool page_sized =
      std::fabs(rect->first * t[0] - width) < 0.01f && std::fabs(rect->second * t[3] - height) < 0.01f;
  return page_sized ? Verdict::Remove : Verdict::Keep;
}

struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A name of expat's "namespace|local" form without its namespace. One pass over the name: the
// walks ask this of every element and attribute.
const XML_Char* local_name(const XML_Char* name) {
  const XML_Char* bar = std::strrchr(name, '|');
  return bar == nullptr ? name : bar + 1;
}
std::string_view local_of(const XML_Char* name) { return local_name(name); }

// Both fragments are walked by expat without building a tree: this runs on every re-laid
// clipped block, whose definitions may hold a clip path per frame of the page. A text either
// walk refuses is parsed again by the tree reader, so that refusals read as everywhere else.
struct Walk {
  XML_Parser parser = nullptr;
  std::string_view text;
  bool refused = false;  // a document type declaration, or an entity declared
  // The definitions: the first clipPath of each id and the clipPaths still open, with the depth
  // of their elements.
  std::unordered_map<std::string, Clip, IdHash, std::equal_to<>> clips;
  std::vector<std::pair<std::size_t, Clip*>> open;
  std::size_t depth = 0;
  std::deque<Clip> unnamed;  // clipPaths without an id (or a repeated one), judged by nobody
  // The unit: the page size, the raw attributes of the start tag at hand, the attributes to
  // drop and whether a bad matrix was met.
  float width = 0, height = 0;
  std::vector<xml::RawAttribute> raw;
  std::vector<xml::Range> removals;  // in the wrapped unit, in document order
  bool bad_matrix = false;
  bool unreadable_tag = false;
};

// The attributes a definition's rules read, each the first with its local name, found in one
// pass over the element's attributes.
struct DefsAttributes {
  const XML_Char* id = nullptr;
  const XML_Char* transform = nullptr;
  const XML_Char* units = nullptr;  // clipPathUnits
  const XML_Char* d = nullptr;
};

DefsAttributes defs_attributes(const XML_Char** atts) {
  DefsAttributes out;
  const auto first = [](const XML_Char*& slot, const XML_Char* value) {
    if (slot == nullptr) slot = value;
  };
  for (std::size_t k = 0; atts[k] != nullptr; k += 2) {
    const std::string_view local = local_of(atts[k]);
    if (local == "id") {
      first(out.id, atts[k + 1]);
    } else if (local == "transform") {
      first(out.transform, atts[k + 1]);
    } else if (local == "clipPathUnits") {
      first(out.units, atts[k + 1]);
    } else if (local == "d") {
      first(out.d, atts[k + 1]);
    }
  }
  return out;
}

void XMLCALL defs_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& w = *static_cast<Walk*>(data);
  ++w.depth;
  const std::string_view local = local_of(name);
  const bool child_of_clip = !w.open.empty() && w.open.back().first + 1 == w.depth;
  const bool clip_path = local == "clipPath";
  if (!child_of_clip && !clip_path) return;
  const DefsAttributes a = defs_attributes(atts);
  if (child_of_clip) {
    Clip& parent = *w.open.back().second;
    if (++parent.children == 1 && local == "path") {
      parent.path_first = true;
      if (a.d != nullptr) parent.rect = page_rectangle(a.d);
      // Read only for a rectangle: the transform of any other path is never looked at.
      if (parent.rect) parent.matrix = path_matrix(a.transform);
    }
  }
  if (!clip_path) return;
  Clip clip;
  clip.own_transform = a.transform != nullptr;
  clip.bounding_box_units = a.units != nullptr && std::string_view(a.units) == "objectBoundingBox";
  Clip* slot = nullptr;
  if (const XML_Char* id = a.id) {
    auto [it, fresh] = w.clips.try_emplace(id, clip);
    if (fresh) slot = &it->second;
  }
  if (slot == nullptr) slot = &w.unnamed.emplace_back(clip);
  w.open.emplace_back(w.depth, slot);
}

void XMLCALL defs_end(void* data, const XML_Char*) {
  auto& w = *static_cast<Walk*>(data);
  if (!w.open.empty() && w.open.back().first == w.depth) w.open.pop_back();
  --w.depth;
}

void XMLCALL unit_start(void* data, const XML_Char*, const XML_Char** atts) {
  auto& w = *static_cast<Walk*>(data);
  std::size_t index = 0;  // of the attribute among the element's attributes
  bool scanned = false;
  for (std::size_t k = 0; atts[k] != nullptr; k += 2, ++index) {
    if (std::strcmp(local_name(atts[k]), "clip-path") != 0) continue;
    const std::string_view v = atts[k + 1];
    if (v.size() < 6 || !v.starts_with("url(#") || !v.ends_with(')')) continue;
    const std::string_view id = v.substr(5, v.size() - 6);
    const auto clip = w.clips.find(id);
    if (clip == w.clips.end()) continue;
    Clip& c = clip->second;
    if (!c.verdict) c.verdict = judge(c, w.width, w.height);
    if (*c.verdict == Verdict::BadMatrix) w.bad_matrix = true;
    if (*c.verdict != Verdict::Remove) continue;
    if (!scanned) {
      scanned = true;
      w.raw.clear();
      const auto begin = static_cast<std::size_t>(XML_GetCurrentByteIndex(w.parser));
      const auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(w.parser));
      std::size_t attributes = 0;
      while (atts[2 * attributes] != nullptr) ++attributes;
      if (!xml::scan_start_tag(w.text, {begin, begin + count}, w.raw) || w.raw.size() != attributes) {
        w.unreadable_tag = true;
        return;
      }
    }
    w.removals.push_back(w.raw[index].whole);
  }
}

void XMLCALL refuse_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& w = *static_cast<Walk*>(data);
  w.refused = true;
  XML_StopParser(w.parser, XML_FALSE);
}

void XMLCALL refuse_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
  auto& w = *static_cast<Walk*>(data);
  w.refused = true;
  XML_StopParser(w.parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Walks `text` with the handler; false when expat refuses it (or it is too long for one call).
bool walk(Walk& w, std::string_view text, XML_StartElementHandler start, XML_EndElementHandler end) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreateNS("UTF-8", '|'));
  if (!parser) return false;
  w.parser = parser.get();
  w.text = text;
  XML_SetUserData(w.parser, &w);
  XML_SetElementHandler(w.parser, start, end);
  XML_SetStartDoctypeDeclHandler(w.parser, refuse_doctype);
  XML_SetEntityDeclHandler(w.parser, refuse_entity);
  XML_SetParamEntityParsing(w.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool ok = XML_Parse(w.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  w.parser = nullptr;
  return ok && !w.refused && !w.unreadable_tag;
}

// The tree reader's refusal of a text a walk did not get through.
AppError refusal_of(std::string_view text) {
  auto doc = xml::parse(text);
  return invalid(doc ? std::string("unreadable start tag") : std::move(doc.error()));
}

}  // namespace viewport_detail
}  // namespace

std::expected<std::string, AppError> without_viewport_clip(std::string_view defs, std::string_view markup,
                                                           float width, float height) {
  using namespace viewport_detail;
  Walk w;
  w.width = width;
  w.height = height;
  const std::string defs_text = wrapped::wrap(defs);
  if (!walk(w, defs_text, defs_start, defs_end)) return std::unexpected(refusal_of(defs_text));
  const std::string unit_text = wrapped::wrap(markup);
  if (!walk(w, unit_text, unit_start, nullptr)) return std::unexpected(refusal_of(unit_text));
  if (w.bad_matrix) return std::unexpected(invalid("Invalid viewport clip transform."));
  // The ranges come in document order and never overlap: the markup is copied around them in
  // one pass.
  std::string out;
  out.reserve(markup.size());
  std::size_t at = 0;
  for (const xml::Range& r : w.removals) {
    const std::size_t begin = r.begin - wrapped::fragment_begin();
    out.append(markup.substr(at, begin - at));
    at = r.end - wrapped::fragment_begin();
  }
  out.append(markup.substr(at));
  return out;
}

}  // namespace zorv::carousel_templates
