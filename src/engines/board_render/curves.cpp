/*
 * Writes the curved lines of a board as SVG cubic paths: edges run between ports of two selected
 * items, connectors between the borders of two linked boxes. Both find their end points in board
 * coordinates, derive two control points from them and subtract the origin when writing. The
 * optional index changes how items and edges are found, not the path arithmetic. A missing port or
 * linked box falls back to points on the item's own box, whereas an edge with an unselected end is
 * dropped.
 */
#include "board_render/curves.hpp"

#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <unordered_map>

#include "board_render/markup.hpp"
#include "board_render/scope.hpp"

namespace zorv::board_render {

namespace {


const types::BoardItem* find_item(std::span<const types::BoardItem> items,
                                  const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& item : items) {
    if (item.id == *id) return &item;
  }
  return nullptr;
}

// border_exit divides by width and height, and non-finite numbers would end up in the path, so
// such boxes are refused here. Null counts as unusable, which covers absent links and unknown ids.
bool usable(const types::BoardItem* r) {
  return r && std::isfinite(r->x.value) && std::isfinite(r->y.value) && std::isfinite(r->w.value) &&
         std::isfinite(r->h.value) && r->w > 0 && r->h > 0;
}

struct Exit {
  Point at;
  Point dir;
};

// Where the line from the centre `c` of a w by h box along `d` leaves the box, and the side's
// outward direction.
Exit border_exit(Point c, float w, float h, Point d) {
  // Offsets relative to the box size tell which side the line crosses. For a 100 by 50 box and d =
  // (200, 50), 2 >= 1 picks the right side, and the exit lies 100 * 50 * 0.5 / 200 = 12.5 below
  // the centre.
  if (std::fabs(d.x) / w >= std::fabs(d.y) / h) {
    const float dir = d.x < 0 ? -1.0f : 1.0f;
    // Two boxes with the same centre give d = (0, 0); the guard avoids 0 / 0 and yields the middle
    // of the right side.
    const float dy = d.x == 0 ? 0.0f : w * d.y * 0.5f / std::fabs(d.x);
    return {{c.x + w * 0.5f * dir, c.y + dy}, {dir, 0}};
  }
  const float dir = d.y < 0 ? -1.0f : 1.0f;
  return {{c.x + h * d.x * 0.5f / std::fabs(d.y), c.y + h * 0.5f * dir}, {0, dir}};
}

}  // namespace

std::optional<Point> port_anchor(const types::BoardItem& item, std::string_view port_id) {
  if (!item.node) return std::nullopt;
  const types::NodePorts ports = types::port_specs(*item.node);
  for (std::size_t i = 0; i < ports.inputs.size(); ++i) {
    // Inputs sit on the left edge and outputs on the right, the first 52 below the item's top and
    // the others 22 apart, so a third port is at y + 96. Inputs are searched first and win over an
    // output with the same id.
    if (ports.inputs[i].id == port_id) return Point{item.x, item.y + 52.0f + 22.0f * static_cast<float>(i)};
  }
  for (std::size_t i = 0; i < ports.outputs.size(); ++i) {
    if (ports.outputs[i].id == port_id) {
      return Point{item.x + item.w, item.y + 52.0f + 22.0f * static_cast<float>(i)};
    }
  }
  return std::nullopt;
}

void svg_edges(std::span<const types::BoardEdge> edges, const std::vector<const types::BoardItem*>& selected,
               std::string& out, float ox, float oy, const BoardIndex* index) {
  if (edges.empty() || selected.empty()) return;
  std::unordered_map<std::string_view, const types::BoardItem*> by_id;
  by_id.reserve(selected.size());
  // emplace keeps the first item of a repeated id. The keys are views of the items' ids, so the
  // items must outlive the map.
  for (const auto* item : selected) by_id.emplace(item->id, item);
  auto draw = [&](const types::BoardEdge& edge) {
    const auto from = by_id.find(edge.from);
    const auto to = by_id.find(edge.to);
    if (from == by_id.end() || to == by_id.end()) return;
    const types::BoardItem& s = *from->second;
    const types::BoardItem& t = *to->second;
    // Without a matching port an edge leaves from the middle of the right side and arrives at the
    // middle of the left side.
    const Point start = port_anchor(s, edge.from_port).value_or(Point{s.x + s.w, s.y + s.h * 0.5f});
    const Point end = port_anchor(t, edge.to_port).value_or(Point{t.x, t.y + t.h * 0.5f});
    const float x1 = start.x - ox, y1 = start.y - oy, x2 = end.x - ox, y2 = end.y - oy;
    // Half the horizontal distance but at least 48, so that close or backward edges still leave to
    // the right and enter from the left: x1 = 0 and x2 = 40 put the control points at 48 and -8.
    const float dx = std::max(std::fabs(x2 - x1) * 0.5f, 48.0f);
    out += "<path d=\"M";
    f_into(out, x1);
    out += ' ';
    f_into(out, y1);
    out += 'C';
    f_into(out, x1 + dx);
    out += ' ';
    f_into(out, y1);
    out += ' ';
    f_into(out, x2 - dx);
    out += ' ';
    f_into(out, y2);
    out += ' ';
    f_into(out, x2);
    out += ' ';
    f_into(out, y2);
    out += "\" fill=\"none\" stroke=\"#a1a1aa\" stroke-opacity=\"0.55\" stroke-width=\"1.5\"/>";
  };
  if (!index) {
    for (const auto& edge : edges) draw(edge);
    return;
  }
  std::vector<std::size_t> which;
  for (const auto& [id, item] : by_id) {
    const auto from = index->edges_from(id);
    which.insert(which.end(), from.begin(), from.end());
  }
  // The hash map yields ids in no fixed order; sorting the positions restores the edges' order,
  // which decides what is painted on top. draw still checks that the other end is selected.
  std::ranges::sort(which);
  for (const std::size_t i : which) {
    if (i < edges.size()) draw(edges[i]);
  }
}

void svg_connector(const types::BoardItem& item, std::span<const types::BoardItem> board_items,
                   std::string& out, float ox, float oy, const BoardIndex* index) {
  const types::BoardPresentation* bp = item.presentation ? &*item.presentation : nullptr;
  auto lookup = [&](const std::optional<std::string>& id) -> const types::BoardItem* {
    if (!index) return find_item(board_items, id);
    return id ? index->find(*id) : nullptr;
  };
  const types::BoardItem* source = bp ? lookup(bp->connectorFrom) : nullptr;
  const types::BoardItem* target = bp ? lookup(bp->connectorTo) : nullptr;
  Exit start, end;
  // If either box is unusable, neither is used. Each call gets the vector towards the other
  // centre, so the two exits face each other.
  if (usable(source) && usable(target)) {
    const Point cs{source->x + source->w * 0.5f, source->y + source->h * 0.5f};
    const Point ct{target->x + target->w * 0.5f, target->y + target->h * 0.5f};
    start = border_exit(cs, source->w, source->h, {ct.x - cs.x, ct.y - cs.y});
    end = border_exit(ct, target->w, target->h, {cs.x - ct.x, cs.y - ct.y});
  } else {
    const float mid = item.y + item.h * 0.5f;
    // The directions point inwards at one height, so all four points share a y and the curve is a
    // straight line.
    start = {{item.x, mid}, {1, 0}};
    end = {{item.x + item.w, mid}, {-1, 0}};
  }
  const float ddx = end.at.x - start.at.x, ddy = end.at.y - start.at.y;
  const float distance = std::sqrt(ddx * ddx + ddy * ddy);
  // Ends 90 apart get handles of 30; from a distance of 360 on the handles stay at 120.
  const float handle = std::min(distance / 3.0f, 120.0f);
  const Point c1{start.at.x + start.dir.x * handle, start.at.y + start.dir.y * handle};
  const Point c2{end.at.x + end.dir.x * handle, end.at.y + end.dir.y * handle};
  out += "<path data-item-id=\"";
  esc_into(out, item.id);
  out += "\" d=\"M ";
  // Points are told apart by address: C goes before the first control point and no space follows
  // the end, giving M x y C x y x y x y.
  for (const Point* p : std::initializer_list<const Point*>{&start.at, &c1, &c2, &end.at}) {
    if (p == &c1) out += "C ";
    f_into(out, p->x - ox);
    out += ' ';
    f_into(out, p->y - oy);
    if (p != &end.at) out += ' ';
  }
  out += "\" fill=\"none\" stroke=\"";
  esc_into(out, bp && bp->color ? std::string_view(*bp->color) : std::string_view("#a1a1aa"));
  out += "\" stroke-width=\"1.5\"/>";
}

}  // namespace zorv::board_render
