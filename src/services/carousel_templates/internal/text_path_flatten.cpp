#include "carousel_templates/internal/text_path_flatten.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {

namespace {
namespace flatten {

bool is_element(const xml::Node& node, std::string_view local) {
  return node.kind == xml::NodeKind::Element && node.local == local;
}

// A path of curve_line: a horizontal segment or one circular arc, walked by arc length.
struct LinePath {
  bool arc = false;
  double x0 = 0, y0 = 0;        // start
  double cx = 0, cy = 0, r = 0;  // arc: centre and radius
  double theta0 = 0, turn = 1;   // arc: start angle and direction (+1 or -1)
  double length = 0;

  // The point at arc length `s` and the direction there, in degrees.
  void at(double s, double& x, double& y, double& degrees) const {
    if (!arc) {
      x = x0 + s;
      y = y0;
      degrees = 0;
      return;
    }
    const double th = theta0 + turn * s / r;
    x = cx + r * std::cos(th);
    y = cy + r * std::sin(th);
    degrees = std::atan2(turn * std::cos(th), -turn * std::sin(th)) * 180.0 / std::numbers::pi;
  }
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool lit(std::string_view t) {
    if (!s_.substr(at_).starts_with(t)) return false;
    at_ += t.size();
    return true;
  }
  bool num(double& out) {
    const auto [p, ec] = std::from_chars(s_.data() + at_, s_.data() + s_.size(), out, std::chars_format::fixed);
    if (ec != std::errc() || !std::isfinite(out)) return false;
    at_ = static_cast<std::size_t>(p - s_.data());
    return true;
  }
  bool flag(bool& out) {
    if (lit("0")) return out = false, true;
    if (lit("1")) return out = true, true;
    return false;
  }
  bool done() const { return at_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// "M x y H x1" or "M x y A r r 0 large sweep x1 y1", exactly as curve_line writes them.
std::optional<LinePath> line_path(std::string_view d) {
  Scanner sc(d);
  LinePath p;
  if (!sc.lit("M") || !sc.num(p.x0) || !sc.lit(" ") || !sc.num(p.y0)) return std::nullopt;
  if (sc.lit("H")) {
    double x1 = 0;
    if (!sc.num(x1) || !sc.done() || x1 < p.x0) return std::nullopt;
    p.length = x1 - p.x0;
    return p;
  }
  double rx = 0, ry = 0, x1 = 0, y1 = 0;
  bool large = false, sweep = false;
  if (!sc.lit("A") || !sc.num(rx) || !sc.lit(" ") || !sc.num(ry) || !sc.lit(" 0 ") || !sc.flag(large) ||
      !sc.lit(" ") || !sc.flag(sweep) || !sc.lit(" ") || !sc.num(x1) || !sc.lit(" ") || !sc.num(y1) || !sc.done()) {
    return std::nullopt;
  }
  if (rx != ry || rx <= 0) return std::nullopt;
  // The centre from the end points (the SVG arc parametrisation with equal radii, no rotation).
  const double hx = (p.x0 - x1) / 2, hy = (p.y0 - y1) / 2;
  double r = rx;
  const double chord2 = hx * hx + hy * hy;
  if (chord2 == 0) return std::nullopt;
  if (chord2 > r * r) r = std::sqrt(chord2);
  double k = std::sqrt(std::max(0.0, (r * r - chord2) / chord2));
  if (large == sweep) k = -k;
  const double ccx = k * hy, ccy = -k * hx;
  p.arc = true;
  p.r = r;
  p.cx = ccx + (p.x0 + x1) / 2;
  p.cy = ccy + (p.y0 + y1) / 2;
  p.theta0 = std::atan2((hy - ccy) / r, (hx - ccx) / r);
  double dtheta = std::atan2((-hy - ccy) / r, (-hx - ccx) / r) - p.theta0;
  if (!sweep && dtheta > 0) dtheta -= 2 * std::numbers::pi;
  if (sweep && dtheta < 0) dtheta += 2 * std::numbers::pi;
  p.turn = dtheta < 0 ? -1 : 1;
  p.length = std::fabs(dtheta) * r;
  return p;
}

// The family a font-family value names first: a quoted name (backslash escapes undone) or the
// first comma-separated name, trimmed.
std::string first_family(std::string_view v) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    const char q = v.front();
    std::string out;
    for (std::size_t i = 1; i < v.size() && v[i] != q; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  v = v.substr(0, v.find(','));
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

std::optional<float> number_of(std::string_view v) {
  float out = 0;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// The face and spacing a character is set in: the presentation attributes of its span, the
// text element and their ancestors, nearest first.
struct CharStyle {
  Pass pass;
  float letter_spacing = 0;
  bool outlines = true;  // a glyph's outline draws what its text would (see drawn_otherwise)
};

// Properties that a character set as text and its outline drawn as a path do not share: they
// shape, decorate or place text only, or apply to paths only (markers, shape rendering), or
// measure a paint against the element's own box; and inline CSS, which is not read here.
bool drawn_otherwise(const xml::Attribute& a) {
  static constexpr std::string_view kTextOrPathOnly[] = {
      "style", "text-decoration", "font-variant", "font-stretch", "font-feature-settings", "text-rendering",
      "shape-rendering", "writing-mode", "direction", "unicode-bidi", "baseline-shift", "dominant-baseline",
      "alignment-baseline", "lang", "marker", "marker-start", "marker-mid", "marker-end"};
  for (std::string_view p : kTextOrPathOnly) {
    if (a.local == p) return true;
  }
  return (a.local == "fill" || a.local == "stroke") && a.value.find("url(") != std::string::npos;
}

std::optional<CharStyle> style_at(const xml::Document& doc, xml::NodeId from) {
  std::optional<std::string> family, weight, style;
  std::optional<float> size, spacing;
  bool outlines = true;
  for (xml::NodeId n = from; n != xml::kNoNode; n = doc.node(n).parent) {
    if (doc.node(n).kind != xml::NodeKind::Element) continue;
    for (const xml::Attribute& a : doc.node(n).attributes) outlines = outlines && !drawn_otherwise(a);
    if (const auto* a = doc.attribute(n, "font-family"); a && !family) family = first_family(a->value);
    if (const auto* a = doc.attribute(n, "font-weight"); a && !weight) weight = a->value;
    if (const auto* a = doc.attribute(n, "font-style"); a && !style) style = a->value;
    if (const auto* a = doc.attribute(n, "font-size"); a && !size) size = number_of(a->value);
    if (const auto* a = doc.attribute(n, "letter-spacing"); a && !spacing) spacing = number_of(a->value);
  }
  if (!family || !size) return std::nullopt;
  CharStyle out;
  out.pass.font_family = *family;
  out.pass.font_size = *size;
  out.pass.font_style = style && *style == "italic" ? "italic" : "normal";
  std::uint16_t w = 400;
  if (weight) {
    if (*weight == "bold") {
      w = 700;
    } else if (*weight != "normal") {
      const auto parsed = number_of(*weight);
      if (!parsed || *parsed < 1 || *parsed > 1000) return std::nullopt;
      w = static_cast<std::uint16_t>(*parsed);
    }
  }
  out.pass.font_weight = w;
  out.letter_spacing = spacing.value_or(0);
  out.outlines = outlines;
  return out;
}

// Attributes that place or space text, which the glyph-by-glyph copy sets itself.
bool placing_attribute(const xml::Attribute& a) {
  static constexpr std::string_view kPlacing[] = {"x", "y", "dx", "dy", "rotate", "textLength", "lengthAdjust",
                                                  "text-anchor", "letter-spacing", "space", "id"};
  for (std::string_view p : kPlacing) {
    if (a.local == p) return true;
  }
  return false;
}

struct Glyph {
  std::string text;
  xml::NodeId span = xml::kNoNode;  // the run span it sits in, if any
  float advance = 0;
  float spacing = 0;
  std::optional<GlyphOutline> outline;  // drawn as this path, else set as text
};

struct Measured {
  float advance = 0;
  std::optional<GlyphOutline> outline;
};

// One glyph's outline as path data in user units at `scale` (y down), to a thousandth of a unit.
std::string path_data(const fontoutlines::Outline& outline, float scale) {
  std::string d;
  d.reserve(outline.points.size() * 5 + outline.verbs.size());
  const auto number = [&](double v) {
    char buf[32];
    v = std::round(v * 1000) / 1000;
    if (v == 0) v = 0;  // no "-0"
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    if (ec != std::errc()) end = buf;
    while (end > buf && end[-1] == '0') --end;
    if (end > buf && end[-1] == '.') --end;
    d.append(buf, end);
  };
  std::size_t at = 0;
  for (const char verb : outline.verbs) {
    const std::size_t points = verb == 'Z' ? 0 : verb == 'Q' ? 2 : verb == 'C' ? 3 : 1;
    d += verb;
    for (std::size_t i = 0; i < points && at + 1 < outline.points.size(); ++i, at += 2) {
      if (i > 0) d += ' ';
      number(outline.points[at] * static_cast<double>(scale));
      d += ' ';
      number(-outline.points[at + 1] * static_cast<double>(scale));
    }
  }
  return d;
}

bool blank_char(std::string_view c) { return c == " " || c == "\t" || c == "\n" || c == "\r"; }

// The characters of one textPath with their advances; nothing when its content is not plain text
// and flat spans, or a face cannot be measured.
std::optional<std::vector<Glyph>> path_glyphs(const xml::Document& doc, xml::NodeId text_path,
                                              const RenderFonts& fonts, bool outlines) {
  std::vector<Glyph> out;
  std::map<std::pair<std::string, xml::NodeId>, Measured> measured;
  const auto add_text = [&](const std::string& s, xml::NodeId owner, xml::NodeId span) {
    const auto style = style_at(doc, owner);
    if (!style) return false;
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t begin = at;
      const char32_t c = text::next_code_point(s, at);
      Glyph g{s.substr(begin, at - begin), span, 0, style->letter_spacing, std::nullopt};
      auto key = std::pair(g.text, owner);
      auto it = measured.find(key);
      if (it == measured.end()) {
        auto adv = text_advance(fonts, style->pass, g.text);
        if (!adv) return false;
        Measured m{*adv, std::nullopt};
        if (outlines && style->outlines) m.outline = glyph_outline(fonts, style->pass, c);
        it = measured.emplace(std::move(key), m).first;
      }
      g.advance = it->second.advance;
      g.outline = it->second.outline;
      out.push_back(std::move(g));
    }
    return true;
  };
  for (xml::NodeId child : doc.node(text_path).children) {
    const xml::Node& c = doc.node(child);
    if (c.kind == xml::NodeKind::Text) {
      if (!add_text(c.text, text_path, xml::kNoNode)) return std::nullopt;
    } else if (is_element(c, "tspan")) {
      for (xml::NodeId inner : c.children) {
        const xml::Node& t = doc.node(inner);
        if (t.kind == xml::NodeKind::Other) continue;
        if (t.kind != xml::NodeKind::Text || !add_text(t.text, child, child)) return std::nullopt;
      }
    } else if (c.kind == xml::NodeKind::Element) {
      return std::nullopt;
    }
  }
  return out;
}

// Path data already written for this document, by outline and scale.
using PathCache = std::map<std::pair<const fontoutlines::Outline*, float>, std::string>;

// A span attribute that the path of one of its glyphs does not take: the font's (already in the
// outline), and those the path sets itself.
bool not_for_path(const xml::Attribute& a) {
  return a.local.starts_with("font-") || a.local == "fill-rule" || a.local == "d" || a.local == "transform";
}

// One line laid along its path, each visible character the path of its outline or, where that
// would draw otherwise, a `text` of its own.
void place_line(std::string& out, const xml::Document& doc, const LinePath& path, const std::vector<Glyph>& glyphs,
                PathCache& drawn) {
  double total = 0;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    total += glyphs[i].advance + (i + 1 < glyphs.size() ? glyphs[i].spacing : 0);
  }
  // startOffset 50% with a middle anchor: the line centred on the path's middle.
  double s = path.length * 0.5 - total * 0.5;
  for (const Glyph& g : glyphs) {
    const double mid = s + g.advance * 0.5;
    s += g.advance + g.spacing;
    if (blank_char(g.text) || mid < 0 || mid > path.length) continue;
    double x = 0, y = 0, degrees = 0;
    path.at(mid, x, y, degrees);
    // For text the drawing library makes a scaled font per distinct glyph rotation, the bulk of
    // the cost of a curved line: its turns are kept to steps of half a degree (a glyph 100 units
    // tall moves at most 0.22 units at its top), the glyph's middle still exactly on the path.
    // An outline turns at no cost and keeps its exact angle.
    if (!g.outline) degrees = std::round(degrees * 2) / 2;
    const double rad = degrees * std::numbers::pi / 180.0;
    x -= 0.5 * g.advance * std::cos(rad);
    y -= 0.5 * g.advance * std::sin(rad);
    const std::string place = "translate(" + svg_num(static_cast<float>(x)) + " " + svg_num(static_cast<float>(y)) +
                              ") rotate(" + svg_num(static_cast<float>(degrees)) + ")";
    if (g.outline) {
      auto key = std::pair(g.outline->outline, g.outline->scale);
      auto it = drawn.find(key);
      if (it == drawn.end()) it = drawn.emplace(key, path_data(*g.outline->outline, g.outline->scale)).first;
      if (it->second.empty()) continue;
      // Outlines are wound for the nonzero rule, whatever rule the text inherits.
      out += "<path fill-rule=\"nonzero\"";
      if (g.span != xml::kNoNode) {
        for (const xml::Attribute& a : doc.node(g.span).attributes) {
          if (!placing_attribute(a) && !not_for_path(a)) append_copied_attribute(out, a.local, a.value);
        }
      }
      out += " transform=\"" + place + "\" d=\"" + it->second + "\"/>";
      continue;
    }
    out += "<text x=\"0\" y=\"0\"";
    if (g.span != xml::kNoNode) {
      for (const xml::Attribute& a : doc.node(g.span).attributes) {
        if (!placing_attribute(a)) append_copied_attribute(out, a.local, a.value);
      }
    }
    out += " text-anchor=\"start\" transform=\"" + place + "\">" + escape(g.text) + "</text>";
  }
}

}  // namespace flatten
}  // namespace

std::string flatten_text_paths(std::string_view svg, const RenderFonts& fonts) {
  using namespace flatten;
  if (svg.find("textPath") == std::string_view::npos) return std::string(svg);
  auto doc = xml::parse(svg);
  if (!doc) return std::string(svg);

  std::map<std::string_view, xml::NodeId> paths;
  std::vector<xml::NodeId> texts;  // text elements holding a textPath, in document order
  bool outlines = true;            // no style sheet that could tell a path from a text
  for (xml::NodeId n = 0; n < doc->size(); ++n) {
    const xml::Node& node = doc->node(n);
    if (node.kind != xml::NodeKind::Element) continue;
    if (node.local == "style") outlines = false;
    if (node.local == "path") {
      if (const auto* id = doc->attribute(n, "id")) paths.emplace(id->value, n);
    } else if (node.local == "textPath") {
      const xml::NodeId parent = node.parent;
      if (parent == xml::kNoNode || !is_element(doc->node(parent), "text")) return std::string(svg);
      if (texts.empty() || texts.back() != parent) texts.push_back(parent);
    }
  }

  std::vector<Splice> edits;
  PathCache drawn;
  for (xml::NodeId t : texts) {
    std::string laid = "<g";
    for (const xml::Attribute& a : doc->node(t).attributes) {
      if (!placing_attribute(a) || a.local == "id") append_copied_attribute(laid, a.local, a.value);
    }
    laid += ">";
    for (xml::NodeId child : doc->node(t).children) {
      const xml::Node& c = doc->node(child);
      if (c.kind == xml::NodeKind::Text) {
        if (c.text.find_first_not_of(" \t\r\n") != std::string::npos) return std::string(svg);
        continue;
      }
      if (c.kind != xml::NodeKind::Element) continue;
      if (c.local != "textPath") return std::string(svg);
      const auto* href = doc->attribute(child, "href");
      const auto* offset = doc->attribute(child, "startOffset");
      const auto* anchor = doc->attribute(child, "text-anchor");
      if (!href || !href->value.starts_with('#') || !offset || offset->value != "50%" || !anchor ||
          anchor->value != "middle") {
        return std::string(svg);
      }
      auto target = paths.find(std::string_view(href->value).substr(1));
      if (target == paths.end()) return std::string(svg);
      const auto* d = doc->attribute(target->second, "d");
      auto path = d ? line_path(d->value) : std::nullopt;
      if (!path) return std::string(svg);
      auto glyphs = path_glyphs(*doc, child, fonts, outlines);
      if (!glyphs) return std::string(svg);
      place_line(laid, *doc, *path, *glyphs, drawn);
    }
    laid += "</g>";
    edits.push_back(Splice{doc->node(t).range, std::move(laid)});
  }
  return apply_splices(svg, std::move(edits));
}

}  // namespace zorv::carousel_templates
