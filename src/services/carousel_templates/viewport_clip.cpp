#include "carousel_templates/viewport_clip.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <limits>
#include <memory>
#include <optional>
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
  // Page sizes are mostly a few plain digits, which a float holds exactly.
  if (s.size() <= 7 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint32_t n = 0;
    for (const char c : s) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    return static_cast<float>(n);
  }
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
  // Every piece is read, past the sixth too: an unreadable one refuses whatever the count.
  std::array<float, 6> values{};
  std::size_t count = 0;
  std::size_t begin = 0;
  const auto take = [&](std::size_t end) -> bool {
    if (end <= begin) return true;
    const auto f = whole_float(inner.substr(begin, end - begin));
    if (!f) return false;
    if (count < values.size()) values[count] = *f;
    ++count;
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
  if (count != 6) return std::nullopt;
  return values;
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

// The clipPaths of the definitions that carry an id, in document order, each judged when it
// closes: the page size is known before the walk, so a clip leaves only its verdict behind.
struct Judged {
  std::uint32_t offset = 0;  // of the id in the id bytes
  std::uint32_t size = 0;
  Verdict verdict = Verdict::Keep;
};

// The first clipPath of each id: an open-addressed table of indices into the judged clips, built
// once the definitions are read (their count known) and only when a reference asks.
class ClipIds {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // FNV-1a, inline: ids are a few bytes, looked up once per reference.
  static std::size_t hash(std::string_view id) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  ClipIds(const std::vector<Judged>& clips, const std::string& bytes) : clips_(clips), bytes_(bytes) {}

  // The index of the first clip of `id` among the judged clips, or kNone.
  std::uint32_t find(std::string_view id) {
    if (clips_.empty()) return kNone;
    if (slots_.empty()) build();
    for (std::size_t i = hash(id) & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t at = slots_[i];
      if (at == kNone || key(at) == id) return at;
    }
  }

 private:
  std::string_view key(std::uint32_t at) const {
    return std::string_view(bytes_).substr(clips_[at].offset, clips_[at].size);
  }

  // In document order, so that a repeated id stays with its first clip.
  void build() {
    std::size_t size = 16;
    while (size < 2 * clips_.size()) size *= 2;
    slots_.assign(size, kNone);
    mask_ = size - 1;
    for (std::uint32_t at = 0; at < clips_.size(); ++at) {
      const std::string_view id = key(at);
      for (std::size_t i = hash(id) & mask_;; i = (i + 1) & mask_) {
        if (slots_[i] == kNone) {
          slots_[i] = at;
          break;
        }
        if (key(slots_[i]) == id) break;
      }
    }
  }

  const std::vector<Judged>& clips_;
  const std::string& bytes_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// Whether a name of expat's "namespace|local" form has the local name `want` (which holds no
// "|"): it ends with `want`, right after the separator or as the whole name. The walks ask this
// of every element and attribute, so the name is measured once and only its end compared.
bool is_local(std::string_view name, std::string_view want) {
  return name.ends_with(want) && (name.size() == want.size() || name[name.size() - want.size() - 1] == '|');
}

constexpr std::string_view kClipPath = "clip-path";

// Both fragments are walked by expat without building a tree: this runs on every re-laid
// clipped block, whose definitions may hold a clip path per frame of the page. A text either
// walk refuses is parsed again by the tree reader, so that refusals read as everywhere else.
struct Walk {
  XML_Parser parser = nullptr;
  bool refused = false;  // a document type declaration, or an entity declared
  float width = 0, height = 0;
  // The definitions: the clipPaths with an id, their ids, and those still open with the depth of
  // their elements. A clipPath without an id is not followed: nothing can reference it, and its
  // children lie deeper than those of any clip that is followed.
  std::vector<Judged> clips;
  std::string id_bytes;
  struct Open {
    std::size_t depth = 0;
    std::uint32_t at = 0;  // among the clips
    Clip clip;
  };
  std::vector<Open> open;
  std::size_t depth = 0;
  // The unit: its markup, the raw attributes of the start tag at hand, the attributes to drop
  // and whether a bad matrix was met.
  std::string_view markup;
  ClipIds* ids = nullptr;
  // The first "clip-path" of the markup at or after the start tag at hand (npos: none). An
  // attribute of that local name is written out in its tag, as a name holds no reference, so a
  // tag without one is passed over unread.
  std::size_t next_name = std::string_view::npos;
  std::vector<xml::RawAttribute> raw;
  std::vector<xml::Range> removals;  // in the markup, in document order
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
    const std::string_view name = atts[k];
    if (is_local(name, "id")) {
      first(out.id, atts[k + 1]);
    } else if (is_local(name, "transform")) {
      first(out.transform, atts[k + 1]);
    } else if (is_local(name, "clipPathUnits")) {
      first(out.units, atts[k + 1]);
    } else if (is_local(name, "d")) {
      first(out.d, atts[k + 1]);
    }
  }
  return out;
}

void XMLCALL defs_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& w = *static_cast<Walk*>(data);
  ++w.depth;
  const std::string_view element = name;
  const bool child_of_clip = !w.open.empty() && w.open.back().depth + 1 == w.depth;
  const bool clip_path = is_local(element, "clipPath");
  if (!child_of_clip && !clip_path) return;
  const DefsAttributes a = defs_attributes(atts);
  if (child_of_clip) {
    Clip& parent = w.open.back().clip;
    if (++parent.children == 1 && is_local(element, "path")) {
      parent.path_first = true;
      if (a.d != nullptr) parent.rect = page_rectangle(a.d);
      // Read only for a rectangle: the transform of any other path is never looked at.
      if (parent.rect) parent.matrix = path_matrix(a.transform);
    }
  }
  if (!clip_path || a.id == nullptr) return;
  const std::string_view id = a.id;
  const auto at = static_cast<std::uint32_t>(w.clips.size());
  w.clips.push_back({static_cast<std::uint32_t>(w.id_bytes.size()), static_cast<std::uint32_t>(id.size())});
  w.id_bytes.append(id);
  Walk::Open& opened = w.open.emplace_back();
  opened.depth = w.depth;
  opened.at = at;
  opened.clip.own_transform = a.transform != nullptr;
  opened.clip.bounding_box_units = a.units != nullptr && std::string_view(a.units) == "objectBoundingBox";
}

void XMLCALL defs_end(void* data, const XML_Char*) {
  auto& w = *static_cast<Walk*>(data);
  if (!w.open.empty() && w.open.back().depth == w.depth) {
    w.clips[w.open.back().at].verdict = judge(w.open.back().clip, w.width, w.height);
    w.open.pop_back();
  }
  --w.depth;
}

void XMLCALL unit_start(void* data, const XML_Char*, const XML_Char** atts) {
  auto& w = *static_cast<Walk*>(data);
  const auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(w.parser));
  if (at < wrapped::fragment_begin()) return;  // the wrapper's own tag
  const std::size_t begin = at - wrapped::fragment_begin();
  const std::size_t end = begin + static_cast<std::size_t>(XML_GetCurrentByteCount(w.parser));
  if (w.next_name < begin) w.next_name = w.markup.find(kClipPath, begin);
  if (w.next_name >= end) return;
  std::size_t index = 0;  // of the attribute among the element's attributes
  bool scanned = false;
  for (std::size_t k = 0; atts[k] != nullptr; k += 2, ++index) {
    if (!is_local(atts[k], kClipPath)) continue;
    const std::string_view v = atts[k + 1];
    if (v.size() < 6 || !v.starts_with("url(#") || !v.ends_with(')')) continue;
    const std::uint32_t found = w.ids->find(v.substr(5, v.size() - 6));
    if (found == ClipIds::kNone) continue;
    const Verdict verdict = w.clips[found].verdict;
    if (verdict == Verdict::BadMatrix) w.bad_matrix = true;
    if (verdict != Verdict::Remove) continue;
    if (!scanned) {
      scanned = true;
      w.raw.clear();
      std::size_t attributes = 0;
      while (atts[2 * attributes] != nullptr) ++attributes;
      if (!xml::scan_start_tag(w.markup, {begin, end}, w.raw) || w.raw.size() != attributes) {
        w.unreadable_tag = true;
        XML_StopParser(w.parser, XML_FALSE);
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
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// Walks `fragment` wrapped, with the handlers; false when expat refuses it (or it is too long
// for one call). The wrapped text is laid straight into expat's own buffer, which one parser
// keeps from one walk to the next.
bool walk(Walk& w, XML_Parser parser, std::string_view fragment, XML_StartElementHandler start,
          XML_EndElementHandler end) {
  constexpr std::size_t kFrame = wrapped::kOpenTag.size() + wrapped::kCloseTag.size();
  if (fragment.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kFrame) return false;
  const auto size = static_cast<int>(fragment.size() + kFrame);
  w.parser = parser;
  XML_SetUserData(parser, &w);
  XML_SetElementHandler(parser, start, end);
  XML_SetStartDoctypeDeclHandler(parser, refuse_doctype);
  XML_SetEntityDeclHandler(parser, refuse_entity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  auto* buffer = static_cast<char*>(XML_GetBuffer(parser, size));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, wrapped::kOpenTag.data(), wrapped::kOpenTag.size());
  if (!fragment.empty()) std::memcpy(buffer + wrapped::kOpenTag.size(), fragment.data(), fragment.size());
  std::memcpy(buffer + wrapped::kOpenTag.size() + fragment.size(), wrapped::kCloseTag.data(),
              wrapped::kCloseTag.size());
  const bool ok = XML_ParseBuffer(parser, size, XML_TRUE) == XML_STATUS_OK;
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
  w.markup = markup;
  const Parser parser(XML_ParserCreateNS("UTF-8", '|'));
  if (!parser || !walk(w, parser.get(), defs, defs_start, defs_end)) {
    return std::unexpected(refusal_of(wrapped::wrap(defs)));
  }
  ClipIds ids(w.clips, w.id_bytes);
  w.ids = &ids;
  w.next_name = markup.find(kClipPath);
  // Without the name anywhere the unit is only checked to parse.
  const XML_StartElementHandler start = w.next_name == std::string_view::npos ? nullptr : unit_start;
  // A reset keeps the namespace processing and the buffer; the handlers are set anew.
  if (XML_ParserReset(parser.get(), "UTF-8") != XML_TRUE || !walk(w, parser.get(), markup, start, nullptr)) {
    return std::unexpected(refusal_of(wrapped::wrap(markup)));
  }
  if (w.bad_matrix) return std::unexpected(invalid("Invalid viewport clip transform."));
  // The ranges come in document order and never overlap: the markup is copied around them in
  // one pass.
  std::string out;
  out.reserve(markup.size());
  std::size_t at = 0;
  for (const xml::Range& r : w.removals) {
    out.append(markup.substr(at, r.begin - at));
    at = r.end;
  }
  out.append(markup.substr(at));
  return out;
}

}  // namespace zorv::carousel_templates
