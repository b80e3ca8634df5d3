/*
 * Cuts a page's SVG into paint units, pieces of markup that can be moved, hidden and restacked as
 * layers, and puts them back together as one SVG. source_units walks the validated document with
 * UnitBuilder and copies the markup out. assemble_units wraps each unit in a group carrying its
 * edit. To learn where the units lie, unit_boxes has the unedited assembly measured, and the boxes
 * come back in unit order. Bounds from editable_units must be in place before measured_layers
 * judges overflow or an edit scales or rotates about a layer's centre.
 */
#include "carousel_templates/paint_units.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "board_render/rasterize.hpp"
#include "carousel_templates/internal/text_path_flatten.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_blocks.hpp"

namespace zorv::carousel_templates {
namespace {

// An element named here becomes a unit with its whole subtree, unless it lies in a fused group or
// in definitions. A text element therefore keeps its tspans, and a plain "g" is merely walked
// through.
constexpr std::string_view kPaintTags[] = {"path",   "rect",    "line",    "text",     "image",
                                           "circle", "ellipse", "polygon", "polyline", "use"};
// These act on a group's combined picture. With two overlapping shapes in a group of opacity 0.5,
// giving each its own half-transparent copy would make the overlap show through, so such a group
// stays whole.
constexpr std::string_view kFusingAttributes[] = {"opacity", "mask", "filter", "mix-blend-mode"};
// assemble_units writes it and unit_boxes asks for the boxes under it, so both must use the same
// prefix. It also separates the group ids from the ids inside the markup.
constexpr std::string_view kLayerGroupPrefix = "editor-layer-";

// Per node of a parsed page: how many painting elements its subtree holds and where the
// subtree ends. Nodes are in pre-order, so a subtree is the range [id, end).
struct SubtreeFacts {
  // Counts the node itself as well as its descendants.
  std::vector<std::uint32_t> paint_count;
  // The id one past the last descendant, so a node without children has id + 1.
  std::vector<xml::NodeId> end;
};

SubtreeFacts subtree_facts(const xml::Document& doc) {
  const auto n = static_cast<xml::NodeId>(doc.size());
  SubtreeFacts f{std::vector<std::uint32_t>(n, 0), std::vector<xml::NodeId>(n, 0)};
  // Runs backwards because children have higher ids than their parent and must be finished first.
  // Take a g (0) with a path (1) and a text (2) holding a text node (3): the ends are 4, 2, 4 and
  // 4, and the g counts two painting elements. The test before the decrement stops the unsigned id
  // at 0 without wrapping.
  for (xml::NodeId id = n; id-- > 0;) {
    const xml::Node& node = doc.node(id);
    std::uint32_t count = paint_tag(node) ? 1 : 0;
    for (xml::NodeId child : node.children) count += f.paint_count[child];
    f.paint_count[id] = count;
    f.end[id] = node.children.empty() ? id + 1 : f.end[node.children.back()];
  }
  return f;
}

bool is_element(const xml::Node& node, std::string_view local) {
  return node.kind == xml::NodeKind::Element && node.local == local;
}

// The start tag's text: from "<" to the ">" that ends it. The search starts after the last
// attribute, so a ">" inside an attribute value does not end the tag early.
std::string_view start_tag(std::string_view svg, const xml::Node& node) {
  std::size_t from = node.range.begin;
  for (const xml::Attribute& a : node.attributes) from = std::max(from, a.whole.end);
  const std::size_t close = svg.find('>', from);
  // When no ">" follows within the element's own range, the whole range is returned, so the tag
  // never reaches into the next element.
  if (close == std::string_view::npos || close >= node.range.end) {
    return svg.substr(node.range.begin, node.range.end - node.range.begin);
  }
  return svg.substr(node.range.begin, close + 1 - node.range.begin);
}

// The element's name as the source spells it (with its prefix, if any), for the closing tag.
std::string_view tag_name(std::string_view tag) {
  // Starts after the "<" and stops at a blank, "/" or ">". For `<svg:g id="a">` it gives "svg:g",
  // and the closing tag must repeat that prefix to match.
  std::size_t end = 1;
  while (end < tag.size() && tag[end] != '>' && tag[end] != '/' &&
         std::string_view(" \t\r\n").find(tag[end]) == std::string_view::npos) {
    ++end;
  }
  return tag.substr(1, end - 1);
}

// A wrapper's start tag is repeated for every unit inside it. Keeping its id would put the same id
// into the assembled page several times.
std::string opening_tag_without_id(std::string_view svg, const xml::Document& doc, xml::NodeId id) {
  const xml::Node& node = doc.node(id);
  const std::string_view tag = start_tag(svg, node);
  std::string out(tag);
  if (const xml::Attribute* attr = doc.attribute(id, "id")) {
    // Attribute positions count from the start of the document, the copied tag from its own "<".
    // With the element at 100 and the attribute from 103 to 109, six characters go at offset 3.
    // The next test leaves the tag unchanged if the attribute would reach past its end.
    const std::size_t begin = attr->whole.begin - node.range.begin;
    if (attr->whole.end - node.range.begin <= out.size()) {
      out.erase(begin, attr->whole.end - attr->whole.begin);
    }
  }
  return out;
}

// Null means the attribute is absent, which differs from one that is present but empty. The
// pointer refers into the document.
const xml::Text* attribute_value(const xml::Document& doc, xml::NodeId id,
                                   std::string_view local) {
  const xml::Attribute* a = doc.attribute(id, local);
  return a ? &a->value : nullptr;
}

// The first exactly mapped block one of whose lines is drawn by `slot_id`.
const nlohmann::json* exact_block_of_slot(const Page& page, std::string_view slot_id) {
  // Walks loosely typed JSON, so an entry with a missing or wrongly typed field is skipped instead
  // of failing the page. The result points into the page's own blocks and lives as long as they
  // do.
  for (const nlohmann::json& block : page.text_blocks) {
    if (!block.is_object()) continue;
    auto status = block.find("mapping_status");
    if (status == block.end() || !status->is_string() || status->get_ref<const std::string&>() != "exact") {
      continue;
    }
    auto lines = block.find("lines");
    if (lines == block.end() || !lines->is_array()) continue;
    for (const nlohmann::json& line : *lines) {
      if (!line.is_object()) continue;
      auto ids = line.find("slot_ids");
      if (ids == line.end() || !ids->is_array()) continue;
      for (const nlohmann::json& sid : *ids) {
        if (sid.is_string() && sid.get_ref<const std::string&>() == slot_id) return &block;
      }
    }
  }
  return nullptr;
}

// Null for a missing key and for a value of another type, so callers need one test before they
// fall back.
const std::string* string_key(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Collects units in document order: visit is called for each top-level element, then take once,
// which moves the list out. The source text, document and page are held by reference and must
// outlive the builder, while the finished units own their markup.
class UnitBuilder {
 public:
  UnitBuilder(std::string_view svg, const xml::Document& doc, const Page& page)
      : svg_(svg), doc_(doc), page_(page), facts_(subtree_facts(doc)) {}

  // Visits `id` and, where it yields no unit itself, its children in document order. An explicit
  // stack: page nesting is not bounded by the reader.
  void visit(xml::NodeId id) {
    std::vector<xml::NodeId> pending{id};
    while (!pending.empty()) {
      const xml::NodeId cur = pending.back();
      pending.pop_back();
      const xml::Node& node = doc_.node(cur);
      // Definitions draw nothing themselves, and source_units carries them separately. Text nodes
      // are passed over here too, since they travel inside the markup of their element.
      if (node.kind != xml::NodeKind::Element || node.local == "defs") continue;
      // A group with a single painting element isn't fused: its effect covers that element either
      // way, and the wrapper copied around the unit preserves it. The attribute's presence
      // decides, not its value, so opacity="1" fuses as well.
      const bool fused = node.local == "g" && facts_.paint_count[cur] >= 2 &&
                         std::any_of(std::begin(kFusingAttributes), std::end(kFusingAttributes),
                                     [&](std::string_view a) { return doc_.attribute(cur, a); });
      if (fused || paint_tag(node)) {
        add_unit(cur, fused);
        continue;
      }
      // Pushed in reverse so that the first child is on top of the stack and is visited first,
      // which keeps the units in painting order.
      pending.insert(pending.end(), node.children.rbegin(), node.children.rend());
    }
  }

  std::vector<PaintUnit> take() { return std::move(units_); }

 private:
  // Gathers the ids of the whole subtree, since a pass names a tspan inside the text element
  // rather than the element itself. If a fused group holds passes of several slots, the first slot
  // in the page's order is chosen.
  const Slot* slot_of(xml::NodeId id) const {
    std::set<std::string_view> ids;
    for (xml::NodeId d = id; d < facts_.end[id]; ++d) {
      if (doc_.node(d).kind != xml::NodeKind::Element) continue;
      if (const xml::Text* v = attribute_value(doc_, d, "id")) ids.insert(*v);
    }
    if (ids.empty()) return nullptr;
    for (const Slot& slot : page_.text_slots) {
      for (const Pass& pass : slot.passes) {
        if (ids.contains(pass.id)) return &slot;
      }
    }
    return nullptr;
  }

  // Names the layer, builds markup that can stand alone, then either joins it to the previous unit
  // or appends a new one. `n`, the number of units so far, is the new unit's index and also its
  // source_order, as merged pieces use up no number.
  void add_unit(xml::NodeId id, bool fused) {
    const xml::Node& node = doc_.node(id);
    const std::size_t n = units_.size();
    PaintUnit unit;
    EditorLayer& layer = unit.layer;

    const xml::Text* own_id = attribute_value(doc_, id, "id");
    // An element without an id is named by its place: the third unit becomes "paint-2". Equal
    // markup therefore gets equal names, which editable_units needs to match source and edited
    // units.
    const std::string element_id = own_id ? *own_id : "paint-" + std::to_string(n);

    const Slot* slot = slot_of(id);
    const nlohmann::json* block = slot ? exact_block_of_slot(page_, slot->id) : nullptr;
    const std::string* block_id = block ? string_key(*block, "id") : nullptr;
    // From the most to the least specific name: the text block, then the slot, then the element.
    // The lines of one block thus share an id and can be merged below.
    if (slot && block_id) {
      layer.id = *block_id;
      layer.text_block_id = *block_id;
    } else if (slot) {
      layer.id = "text-" + slot->id;
    } else {
      layer.id = element_id;
    }
    if (block) {
      const std::string* source_text = string_key(*block, "source_text");
      // `slot` is not null here, because a block is looked up through a slot. The block's text
      // covers all its lines, the slot's only its own.
      layer.text = source_text ? *source_text : slot->text;
      layer.text_style = source_text_style(*block);
    } else if (slot) {
      layer.text = slot->text;
    }
    if (slot) layer.text_slot_id = slot->id;
    if (node.local == "image") layer.image_slot_id = element_id;

    // The kind follows the page record, not the tag: a text element whose ids belong to no
    // declared pass has no text here and becomes a "shape".
    if (layer.text) {
      layer.kind = "text";
      layer.name = *layer.text;
    } else {
      layer.kind = layer.image_slot_id ? "image" : "shape";
      layer.name = fused ? "Composite artwork" : layer.image_slot_id ? "Image" : "Artwork";
    }
    if (fused) layer.reason = std::string(kFusedReason);
    layer.source_order = n;
    layer.editable = true;

    const std::vector<xml::NodeId> wrappers = wrapping_elements(doc_, id);
    // The list runs from the innermost wrapper outwards, so opening goes backwards and closing
    // forwards. A path in g B inside g A becomes A, B, path, end of B, end of A, and keeps the
    // transforms and styles of both groups.
    for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) {
      unit.markup += opening_tag_without_id(svg_, doc_, *it);
    }
    unit.markup.append(svg_.substr(node.range.begin, node.range.end - node.range.begin));
    for (xml::NodeId w : wrappers) {
      unit.markup.append("</").append(tag_name(start_tag(svg_, doc_.node(w)))).append(">");
    }

    // Consecutive pieces of one layer (the lines of a text block) become one unit.
    if (!units_.empty() && units_.back().layer.id == layer.id) {
      // Only the markup is added: the first piece's text, name and order stand for the layer. Each
      // piece already has its own wrappers, so joining them end to end is well formed.
      units_.back().markup += unit.markup;
      return;
    }
    // The same id after another unit can't be merged without changing what is painted over what.
    // If block "b1" is unit 0 and a shape is unit 1, the next piece of "b1" becomes "b1-part-2".
    // Its text_block_id still names the block.
    if (std::any_of(units_.begin(), units_.end(),
                    [&](const PaintUnit& u) { return u.layer.id == layer.id; })) {
      layer.id += "-part-" + std::to_string(n);
    }
    units_.push_back(std::move(unit));
  }

  std::string_view svg_;
  const xml::Document& doc_;
  const Page& page_;
  SubtreeFacts facts_;
  std::vector<PaintUnit> units_;
};

// Scales and rotates about the centre of the bounds, then shifts by dx and dy. Bounds of 100, 50,
// 200, 100 have their centre at (200, 100). With scale 2, no rotation and dx 10, e is 10 + 200 -
// 400 = -190 and f is 100 - 200 = -100, so the centre lands on (210, 100).
std::string matrix_text(const LayerEdit& edit, const std::array<float, 4>& bounds) {
  const float cx = bounds[0] + bounds[2] / 2.0F;
  const float cy = bounds[1] + bounds[3] / 2.0F;
  const float theta = edit.rotation * 0.017453292F;
  // The sine and cosine of the single-precision angle, rounded once to single precision.
  const auto cos_t = static_cast<float>(std::cos(static_cast<double>(theta)));
  const auto sin_t = static_cast<float>(std::sin(static_cast<double>(theta)));
  const float a = edit.scale_x * cos_t;
  const float b = edit.scale_x * sin_t;
  const float c = -(edit.scale_y * sin_t);
  const float d = edit.scale_y * cos_t;
  const float ac = a * cx;
  const float cc = c * cy;
  const float bc = b * cx;
  const float dc = d * cy;
  // Subtracted from left to right on products already rounded to single precision. Grouping the
  // terms differently can change the last digits written into the page.
  const float e = ((edit.dx + cx) - ac) - cc;
  const float f = ((edit.dy + cy) - bc) - dc;
  std::string out = "matrix(";
  for (float v : {a, b, c, d, e}) out.append(svg_num(v)).push_back(' ');
  out.append(svg_num(f)).push_back(')');
  return out;
}

bool transform_in_range(const LayerEdit& e) {
  const auto offset_ok = [](float v) { return std::isfinite(v) && std::fabs(v) <= 100000.0F; };
  // Zero and negative scales are refused, so a layer can't be collapsed or mirrored. NaN fails
  // both comparisons and infinity the upper one, which is why no finite test is needed; the same
  // holds for the opacity.
  const auto scale_ok = [](float v) { return v > 0.0F && v <= 100.0F; };
  return offset_ok(e.dx) && offset_ok(e.dy) && scale_ok(e.scale_x) && scale_ok(e.scale_y) &&
         std::isfinite(e.rotation) && e.opacity >= 0.0F && e.opacity <= 1.0F;
}

// The boxes of the units' groups in the unedited assembly, from one parse. A parse failure is
// a refusal with the drawing library's text; other failures (the library missing) pass through.
std::expected<std::vector<board_render::LayerBox>, AppError> unit_boxes(
    std::span<const PaintUnit> units, const Page& page, std::string_view defs,
    const RenderFonts& fonts) {
  auto assembled = assemble_units(page, defs, units, {});
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  std::vector<std::string> ids;
  ids.reserve(units.size());
  // One id per unit in the same order, because callers pair box i with unit i. The id is not
  // escaped here as in the markup, since parsing undoes the escaping.
  for (const PaintUnit& u : units) ids.push_back(std::string(kLayerGroupPrefix) + u.layer.id);
  // Text on a path is measured as it is drawn: glyph by glyph.
  auto boxes = board_render::svg_layer_boxes(flatten_text_paths(*assembled, fonts), options(fonts).fonts, ids);
  if (!boxes) {
    if (boxes.error().step == board_render::SvgStep::Parse) {
      const auto* config = boxes.error().error.get<app_error::Config>();
      return std::unexpected(invalid(config ? config->text : boxes.error().error.message()));
    }
    return std::unexpected(std::move(boxes.error().error));
  }
  return std::move(*boxes);
}

// A group the drawing left out measures 0 x 0.
bool drawn(const board_render::LayerBox& box) { return box.width != 0 || box.height != 0; }

// Left, top, width, height: the order in which matrix_text and layer_overflows read the four
// values.
std::array<float, 4> to_floats(const board_render::LayerBox& box) {
  return {static_cast<float>(box.x), static_cast<float>(box.y), static_cast<float>(box.width),
          static_cast<float>(box.height)};
}

}  // namespace

bool paint_tag(const xml::Node& node) {
  if (node.kind != xml::NodeKind::Element) return false;
  return std::find(std::begin(kPaintTags), std::end(kPaintTags), node.local) != std::end(kPaintTags);
}

// Lists the element ancestors from the innermost outwards and leaves out the svg element where it
// stops, because assemble_units writes a root of its own.
std::vector<xml::NodeId> wrapping_elements(const xml::Document& doc, xml::NodeId node) {
  std::vector<xml::NodeId> out;
  for (xml::NodeId p = doc.node(node).parent; p != xml::kNoNode; p = doc.node(p).parent) {
    const xml::Node& anc = doc.node(p);
    if (anc.kind != xml::NodeKind::Element) continue;
    if (anc.local == "svg") break;
    out.push_back(p);
  }
  return out;
}

// The document lives only inside this call, so markup, definitions and layer fields are copied
// into the result. Bounds aren't measured here; editable_units fills them in.
std::expected<SourceUnits, AppError> source_units(std::string_view svg, const Page& page) {
  auto doc = validate_svg(svg);
  if (!doc) return std::unexpected(std::move(doc.error()));
  SourceUnits out;
  // Outermost definitions only: a nested one is inside its outer element's text already.
  for (xml::NodeId id = 0; id < doc->size(); ++id) {
    const xml::Node& node = doc->node(id);
    if (!is_element(node, "defs")) continue;
    bool nested = false;
    for (xml::NodeId p = node.parent; p != xml::kNoNode && !nested; p = doc->node(p).parent) {
      nested = is_element(doc->node(p), "defs");
    }
    if (!nested) out.defs.append(svg.substr(node.range.begin, node.range.end - node.range.begin));
  }
  UnitBuilder builder(svg, *doc, page);
  if (doc->root() != xml::kNoNode) {
    // The root's children are visited, not the root itself. One builder serves them all, so
    // numbering and merging continue from one child to the next.
    for (xml::NodeId child : doc->node(doc->root()).children) builder.visit(child);
  }
  out.units = builder.take();
  return out;
}

std::expected<std::string, AppError> assemble_units(const Page& page, std::string_view defs,
                                                    std::span<const PaintUnit> units,
                                                    const std::map<std::string, LayerEdit>& layer_edits) {
  // An edit for a layer that isn't among the units is refused before anything is written, rather
  // than dropped without notice.
  std::set<std::string_view> unit_ids;
  for (const PaintUnit& u : units) unit_ids.insert(u.layer.id);
  for (const auto& [id, edit] : layer_edits) {
    if (!unit_ids.contains(id)) return std::unexpected(invalid("Unknown source layer: " + id));
  }

  // A z_index replaces the source order on the same scale instead of being added to it, so edited
  // and unedited layers can be compared directly.
  const auto stacking = [&](const PaintUnit& u) {
    auto it = layer_edits.find(u.layer.id);
    if (it != layer_edits.end() && it->second.z_index) return *it->second.z_index;
    return static_cast<std::int32_t>(u.layer.source_order);
  };
  std::vector<std::int32_t> stack_value;
  stack_value.reserve(units.size());
  for (const PaintUnit& u : units) stack_value.push_back(stacking(u));
  std::vector<std::size_t> order(units.size());
  std::iota(order.begin(), order.end(), 0);
  // Later units are painted over earlier ones, and source order settles ties. With three units and
  // z_index 2 on the first, the values are 2, 1, 2 and the painting order is second, first, third.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) {
    return std::pair(stack_value[l], units[l].layer.source_order) <
           std::pair(stack_value[r], units[r].layer.source_order);
  });

  const std::string w = svg_num(page.view_box[2]);
  const std::string h = svg_num(page.view_box[3]);
  std::string out;
  out.append(R"(<svg xmlns=")").append(xml::kSvgNamespace);
  out.append(R"(" xmlns:xlink=")").append(xml::kXlinkNamespace);
  out.append(R"(" width=")").append(w).append(R"(" height=")").append(h);
  // Only the width and height of the page's view box are used, and the new page starts at 0 0.
  out.append(R"(" viewBox="0 0 )").append(w).append(" ").append(h).append(R"(">)");
  // The definitions are written once, ahead of the groups and outside their transforms, so that
  // the references in the units' markup still find them.
  out.append(defs);

  const LayerEdit unedited;
  for (std::size_t i : order) {
    const PaintUnit& u = units[i];
    auto it = layer_edits.find(u.layer.id);
    const LayerEdit& edit = it != layer_edits.end() ? it->second : unedited;
    // Checked before the numbers are formatted, so NaN or infinity can't reach the markup. A
    // failure discards everything written so far.
    if (!transform_in_range(edit)) return std::unexpected(invalid("Invalid layer transform."));
    const std::string id = escape(u.layer.id);
    out.append(R"(<g id=")").append(kLayerGroupPrefix).append(id);
    out.append(R"(" data-layer-id=")").append(id);
    // The centre comes from the layer's stored bounds. Scaling or rotating with bounds not yet
    // measured would turn about the wrong point.
    out.append(R"(" transform=")").append(matrix_text(edit, u.layer.bounds));
    out.append(R"(" opacity=")").append(svg_num(edit.opacity));
    // A hidden layer keeps its group and its id in the document and is just not drawn.
    out.append(R"(" display=")").append(edit.hidden ? "none" : "inline").append(R"(">)");
    out.append(u.markup).append("</g>");
  }
  out.append(wrapped::kCloseTag);
  return out;
}

// Measures the source even when edited markup is given, so bounds describe the layer before the
// edit. The centre of its transform then stays put while its text changes.
std::expected<SourceUnits, AppError> editable_units(std::string_view source,
                                                    std::string_view edited, const Page& page,
                                                    const RenderFonts& fonts) {
  auto measured = source_units(source, page);
  if (!measured) return std::unexpected(std::move(measured.error()));
  auto boxes = unit_boxes(measured->units, page, measured->defs, fonts);
  if (!boxes) return std::unexpected(std::move(boxes.error()));
  for (std::size_t i = 0; i < measured->units.size(); ++i) {
    const board_render::LayerBox& box = (*boxes)[i];
    // A unit that drew nothing gets zero bounds but remains in the list, so the indexes still line
    // up.
    measured->units[i].layer.bounds = drawn(box) ? to_floats(box) : std::array<float, 4>{};
  }
  // Identical texts would give the same units again, so the second parse is saved.
  if (edited == source) return measured;

  auto result = source_units(edited, page);
  if (!result) return std::unexpected(std::move(result.error()));
  // Keys and pointers refer into `measured`, which must stay alive and unchanged until the loop
  // below is done.
  std::map<std::string_view, const EditorLayer*> by_id;
  for (const PaintUnit& u : measured->units) by_id.emplace(u.layer.id, &u.layer);
  for (PaintUnit& u : result->units) {
    auto it = by_id.find(u.layer.id);
    if (it == by_id.end()) return std::unexpected(invalid("Edited source changed layer identity."));
    // The whole layer record is taken from the source, bounds, name and text included. Only the
    // markup is that of the edited page.
    u.layer = *it->second;
  }
  return result;
}

// Adds where the units' current markup really draws, without any layer edits applied. A unit that
// draws nothing is skipped and its rendered_bounds and overflow are left as they were.
std::expected<void, AppError> measured_layers(std::span<PaintUnit> units, const Page& page,
                                              std::string_view defs, const RenderFonts& fonts) {
  auto boxes = unit_boxes(units, page, defs, fonts);
  if (!boxes) return std::unexpected(std::move(boxes.error()));
  for (std::size_t i = 0; i < units.size(); ++i) {
    const board_render::LayerBox& box = (*boxes)[i];
    if (!drawn(box)) continue;
    EditorLayer& layer = units[i].layer;
    layer.rendered_bounds = to_floats(box);
    layer.overflow = layer_overflows(layer.bounds, *layer.rendered_bounds);
  }
  return {};
}

// Each side may stick out by half a unit, which absorbs small measuring differences. For bounds of
// 0, 0, 100, 50 a rendered width of 100.5 still fits, and 101 overflows.
bool layer_overflows(const std::array<float, 4>& bounds, const std::array<float, 4>& rendered) {
  const auto [bx, by, bw, bh] = bounds;
  const auto [rx, ry, rw, rh] = rendered;
  return rx < bx - 0.5F || ry < by - 0.5F || rx + rw > bx + bw + 0.5F || ry + rh > by + bh + 0.5F;
}

}  // namespace zorv::carousel_templates

namespace zorv::json {

using carousel_templates::EditorLayer;

// Keys in ascending byte order, in every form of the writer.
void Describe<EditorLayer>::write_json(Writer& w, const EditorLayer& v) {
  const auto floats = [&](const std::array<float, 4>& f) {
    w.begin_array();
    for (float x : f) w.write_f32(x);
    w.end_array();
  };
  // An absent value writes no key at all, rather than a null. The same goes for overflow,
  // rendered_bounds and text_style below.
  const auto text = [&](std::string_view key, const std::optional<std::string>& s) {
    if (!s) return;
    w.key(key);
    w.write_string(*s);
  };
  w.begin_object();
  w.key("bounds");
  floats(v.bounds);
  w.key("editable");
  w.write_bool(v.editable);
  w.key("id");
  w.write_string(v.id);
  text("image_slot_id", v.image_slot_id);
  w.key("kind");
  w.write_string(v.kind);
  w.key("name");
  w.write_string(v.name);
  if (v.overflow) {
    w.key("overflow");
    w.write_bool(*v.overflow);
  }
  text("reason", v.reason);
  if (v.rendered_bounds) {
    w.key("rendered_bounds");
    floats(*v.rendered_bounds);
  }
  w.key("source_order");
  w.write_u64(v.source_order);
  // A key that is the beginning of another sorts before it, so "text" precedes "text_block_id". A
  // new field has to be inserted at its sorted place, since the calls themselves set the order.
  text("text", v.text);
  text("text_block_id", v.text_block_id);
  text("text_slot_id", v.text_slot_id);
  if (v.text_style) {
    w.key("text_style");
    write(w, *v.text_style);
  }
  w.end_object();
}

}  // namespace zorv::json
