/*
 * Turns stored board items into JSX, layout rectangles and CSS-like styles for the read-only
 * tools. Each handler first resolves the project, then loads the items once, picks those asked for
 * and builds its answer from that one copy. Bad arguments raise a 400 error; an unknown node is a
 * 404 in the JSX tool but only an entry in a list in the styles tool. The handlers share no
 * mutable state, so calls do not affect each other.
 */
#include "canvas_tools/board_views.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas_tools/internal/args.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "node_graph/node_graph.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::canvas_tools {

namespace {

using Json = nlohmann::json;
using types::BoardItem;

constexpr std::string_view kJsxNote =
    "Board-derived JSX: geometry and text/src only - the board model has no cascade, fonts or effects.";
constexpr std::string_view kComputedStylesNote =
    "Computed from board geometry - there is no renderer cascade in-process, so font/effect "
    "properties are not reported.";
constexpr std::string_view kNoNodeId = "get_jsx requires nodeId (or \"document\" for the whole board).";
constexpr std::string_view kNoNodeIds = "get_computed_styles requires a non-empty nodeIds array.";

// The limits themselves are allowed: a width of 10 or 10000 is no problem, while 9.5 or 10001 is.
constexpr float kLayoutMinSize = 10;
constexpr float kLayoutMaxSize = 10000;
constexpr float kLayoutMaxCoordinate = 50000;

// Makes the value of data-layer-name: "Sticky Note" becomes "sticky-note". Only the plain space is
// replaced; other punctuation in the kind stays.
std::string layer_name(std::string_view kind) {
  std::string out = unicode::to_lower_full(kind);
  std::ranges::replace(out, ' ', '-');
  return out;
}

// JSON has no NaN or infinity, so those become null. Widening keeps the exact float value, which
// can show extra digits: 0.1f is reported as about 0.10000000149.
Json widened(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }

Json optional_text(const types::Boxed<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Each test is a strict comparison, so a NaN passes all of them.
bool has_layout_problem(const BoardItem& item) {
  const float x = item.x, y = item.y, w = item.w, h = item.h;
  return w < kLayoutMinSize || w > kLayoutMaxSize || h < kLayoutMinSize || h > kLayoutMaxSize || x < -kLayoutMaxCoordinate ||
         x > kLayoutMaxCoordinate || std::fabs(y) > kLayoutMaxCoordinate;
}

std::string px(float v) { return text::shortest_f32(v) + "px"; }

// The colour key is left out when the item has none, rather than set to null. Lengths are texts
// with a px suffix, while zIndex stays a number.
Json computed_style(const BoardItem& item) {
  Json out = Json::object();
  if (item.color) out["backgroundColor"] = *item.color;
  out["height"] = px(item.h);
  out["left"] = px(item.x);
  out["position"] = "absolute";
  out["top"] = px(item.y);
  out["width"] = px(item.w);
  out["zIndex"] = item.z;
  return out;
}

}  // namespace

// Both forms carry the same geometry and differ only in where it goes: a style object or bracketed
// utility classes. A photo becomes an img with its source under images/; every other kind becomes
// a div around its text, where a missing text leaves an empty line. For x 10 and y 20 the class
// form starts "absolute left-[10px] top-[20px]".
std::string item_to_jsx(const BoardItem& item, std::string_view format) {
  using text::shortest_f32;
  const std::string layer = layer_name(item.kind);
  const std::string_view body = item.text ? std::string_view(*item.text) : std::string_view();
  const std::string_view src = item.src ? std::string_view(*item.src) : std::string_view();
  const std::string z = std::to_string(item.z);
  const bool image = item.kind == "photo";
  std::string out;
  if (format == "inline") {
    const std::string style = "position: 'absolute', left: " + shortest_f32(item.x) +
                              ", top: " + shortest_f32(item.y) + ", width: " + shortest_f32(item.w) +
                              ", height: " + shortest_f32(item.h) + ", zIndex: " + z;
    if (image) {
      out = "<img data-layer-name=\"" + layer + "\" src=\"images/" + std::string(src) +
            "\" style={{ " + style + " } } />";
    } else {
      out = "<div data-layer-name=\"" + layer + "\" style={{ " + style + " }}>\n  " +
            std::string(body) + "\n</div>";
    }
    return out;
  }
  const std::string classes = "absolute left-[" + shortest_f32(item.x) + "px] top-[" +
                              shortest_f32(item.y) + "px] w-[" + shortest_f32(item.w) + "px] h-[" +
                              shortest_f32(item.h) + "px] z-[" + z + "]";
  if (image) {
    out = "<img data-layer-name=\"" + layer + "\" className=\"" + classes + " object-cover\" src=\"images/" +
          std::string(src) + "\" />";
  } else {
    out = "<div data-layer-name=\"" + layer + "\" className=\"" + classes + "\">\n  " +
          std::string(body) + "\n</div>";
  }
  return out;
}

Json layout_rect(const BoardItem& item) {
  Json out = Json::object();
  out["groupId"] = optional_text(item.group_id);
  out["h"] = widened(item.h);
  out["id"] = item.id;
  out["kind"] = item.kind;
  out["status"] = optional_text(item.status);
  out["w"] = widened(item.w);
  out["x"] = widened(item.x);
  out["y"] = widened(item.y);
  out["z"] = item.z;
  return out;
}

Json h_get_jsx(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> node = internal::text_arg(args, "nodeId");
  if (!node) throw AppError::client(400, std::string(kNoNodeId));
  const std::string format = internal::text_arg(args, "format").value_or("tailwind");
  // item_to_jsx takes any unknown format as the class form, so this check is what turns a misspelt
  // one, such as "Inline", into an error. It runs before the board is read.
  if (format != "tailwind" && format != "inline") {
    throw AppError::client(400, "Only tailwind / inline formats are supported (got \"" + format + "\").");
  }
  const std::vector<BoardItem> items = node_graph::load_board_items(project_id);
  // These two words are tested before the ids, so an item whose id is "root" or "document" can be
  // reached only as part of the whole board.
  const bool whole = *node == "root" || *node == "document";
  std::vector<std::string> elements;
  if (whole) {
    elements.reserve(items.size());
    for (const BoardItem& item : items) elements.push_back(item_to_jsx(item, format));
  } else {
    // If two items share an id, the first one stored is used, as in h_get_computed_styles.
    const auto it = std::ranges::find(items, *node, &BoardItem::id);
    if (it == items.end()) {
      throw AppError::client(404, "Node \"" + *node + "\" not found on the board of this file.");
    }
    elements.push_back(item_to_jsx(*it, format));
  }
  // Orders the elements by their text, so the result does not depend on the order of the stored
  // items. It is neither numeric nor by depth: every div comes before every img, and "left-[10px]"
  // before "left-[9px]". Stacking is carried by the z value inside each element.
  std::ranges::stable_sort(elements);
  std::string jsx;
  if (whole) {
    // An empty board still gives the wrapper, with an empty line inside and a nodeCount of 0.
    jsx = "<div className=\"relative\">\n";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) jsx += '\n';
      jsx += elements[i];
    }
    jsx += "\n</div>";
  } else {
    // Exactly one element was added on this path, because an unknown id has already thrown, so
    // front() is valid.
    jsx = std::move(elements.front());
  }
  Json out = Json::object();
  out["fileId"] = project_id;
  out["format"] = format;
  out["jsx"] = std::move(jsx);
  out["node"] = *node;
  out["nodeCount"] = static_cast<std::uint64_t>(elements.size());
  out["note"] = kJsxNote;
  return out;
}

Json h_snapshot_layout(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<BoardItem> items = node_graph::load_board_items(project_id);
  const auto flag = args.find("problemsOnly");
  // Only a JSON true turns the filter on; the text "true" or the number 1 leaves it off.
  const bool problems_only = flag != args.end() && flag->is_boolean() && flag->get<bool>();
  const std::optional<std::string> scope = internal::text_arg(args, "parentId");
  Json rects = Json::array();
  for (const BoardItem& item : items) {
    // With a parentId given, an item without a group never matches. Both filters apply together,
    // and count is taken after them.
    if (scope && !(item.group_id && *item.group_id == *scope)) continue;
    if (problems_only && !has_layout_problem(item)) continue;
    rects.push_back(layout_rect(item));
  }
  Json out = Json::object();
  out["count"] = static_cast<std::uint64_t>(rects.size());
  out["fileId"] = project_id;
  out["rects"] = std::move(rects);
  return out;
}

Json h_get_computed_styles(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::vector<std::string_view> requested;
  if (const auto it = args.find("nodeIds"); it != args.end() && it->is_array()) {
    for (const Json& id : *it) {
      // Entries that are not texts are skipped without an error; the call is refused only when no
      // text is left. The views point into `args`, which outlives them.
      if (id.is_string()) requested.push_back(id.get_ref<const std::string&>());
    }
  }
  if (requested.empty()) throw AppError::client(400, std::string(kNoNodeIds));
  const std::vector<BoardItem> items = node_graph::load_board_items(project_id);
  std::unordered_map<std::string_view, const BoardItem*> first;
  first.reserve(items.size());
  // The keys and pointers refer into `items`, which must stay unchanged while the map is used.
  // try_emplace keeps the first item of a repeated id.
  for (const BoardItem& item : items) first.try_emplace(item.id, &item);
  Json missing = Json::array();
  Json styles = Json::object();
  for (const std::string_view id : requested) {
    const auto it = first.find(id);
    if (it == first.end()) {
      // An id requested twice is listed twice here if unknown, but has a single entry in styles if
      // found.
      missing.push_back(std::string(id));
    } else {
      styles[std::string(id)] = computed_style(*it->second);
    }
  }
  Json out = Json::object();
  out["fileId"] = project_id;
  out["missing"] = std::move(missing);
  out["note"] = kComputedStylesNote;
  out["styles"] = std::move(styles);
  return out;
}

void add_board_view_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_get_jsx"] = &internal::entry<&h_get_jsx>;
  table["h_snapshot_layout"] = &internal::entry<&h_snapshot_layout>;
  table["h_get_computed_styles"] = &internal::entry<&h_get_computed_styles>;
}

}  // namespace zorv::canvas_tools
