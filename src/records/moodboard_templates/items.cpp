/*
 * Turns a moodboard layout and a request into concrete board items: a frame, one item per slot and
 * one per connection. make_identity derives the ids and tags first, and build_items reads them by
 * slot and connection index, so both calls need the same layout. build_items finds the worker's
 * usable area, copies the requested photos, fixes the origin and scale, and only then creates
 * items. The existing board is read but not changed, and the first failed check returns an error
 * instead of a partial result.
 */
#include "moodboard_templates/items.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "moodboard_templates/hex_color.hpp"

namespace zorv::moodboard_templates {

namespace {

using types::BoardItem;
using types::BoardPresentationRole;

constexpr float kItemTolerance = 0.01F;
constexpr std::string_view kTypographyFailure =
    "Template cannot fit without distorting its typography: ";
constexpr std::string_view kSlotSizeFailure =
    "Template cannot fit without shrinking a native item below its minimum size.";
constexpr std::string_view kFitFailure =
    "Moodboard does not fit the requested placement or worker region. Choose a larger region or "
    "another origin.";

std::unexpected<AppError> item_failure(std::string text) {
  return std::unexpected(bad(std::move(text)));
}

// Each edge may stick out by kItemTolerance, so rounding in the scaled float sums does not reject
// a rectangle that exactly fills its container.
bool rect_inside(const Bounds& outer, float x, float y, float w, float h) {
  return x >= outer.x - kItemTolerance && y >= outer.y - kItemTolerance &&
         x + w <= outer.x + outer.w + kItemTolerance && y + h <= outer.y + outer.h + kItemTolerance;
}

// The comparisons are strict, so rectangles that merely touch along an edge do not overlap.
bool overlaps(const BoardItem& i, const Bounds& r) {
  return i.x < r.x + r.w && r.x < i.x + i.w && i.y < r.y + r.h && r.y < i.y + i.h;
}

// A sub-agent's claim on its region: an untemplated frame named "ds-…" or lying on the region.
bool claim_frame(const BoardItem& i, const Bounds& region) {
  // place skips these frames when it looks for free room; otherwise a worker's own frame, which
  // covers the region, would push the moodboard out of it.
  if (i.kind != "frame" || (i.presentation && i.presentation->templateId)) return false;
  const auto near = [](float a, float b) { return std::fabs(a - b) < 1; };
  return i.id.starts_with("ds-") || (near(i.x, region.x) && near(i.y, region.y) &&
                                     near(i.w, region.w) && near(i.h, region.h));
}

// Expects a hexadecimal digit; any other character gives a meaningless number, so callers check
// the colour beforehand.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The three channels of a "#RRGGBB" colour.
std::array<int, 3> channels(std::string_view colour) {
  // Needs a full seven-character colour, since the indexes run up to 6. "#1A2B3C" gives 1*16+10 =
  // 26, 2*16+11 = 43 and 3*16+12 = 60.
  std::array<int, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    out[k] = hex_value(colour[1 + 2 * k]) * 16 + hex_value(colour[2 + 2 * k]);
  }
  return out;
}

// The requested photos, in request order.
std::expected<std::vector<BoardItem>, AppError> photo_copies(const types::Board& board,
                                                             const Request& request) {
  std::vector<BoardItem> copies;
  for (const std::string& id : request.itemIds) {
    const BoardItem* found = nullptr;
    std::size_t count = 0;
    // The scan does not stop at the first match, because a second item with the same id must be
    // noticed: count has to end at exactly 1.
    for (const BoardItem& i : board.items) {
      if (i.id != id) continue;
      found = &i;
      ++count;
    }
    if (count != 1) return item_failure("Photo itemId not found or ambiguous: " + id);
    if (found->kind != "photo" || !found->src || found->src->empty()) {
      return item_failure("itemId " + id +
                          " must identify an existing photo with an imported asset, not an empty "
                          "placeholder.");
    }
    if (!local_asset_reference(*found->src)) {
      return item_failure("itemId " + id +
                          " must reference an imported local image or video asset, not a URL or "
                          "external path.");
    }
    // The copy is what build_items later changes and moves from, so the photo on the board stays
    // as it was. An id requested twice yields two copies.
    copies.push_back(*found);
  }
  return copies;
}

struct Placement {
  Bounds target;
  float scale = 1;
};

// Origin, scale and the moodboard's rectangle.
std::expected<Placement, AppError> place(const types::Board& board, const Request& request,
                                         const Layout& layout, const WorkerRegion& region,
                                         const std::optional<Bounds>& inner) {
  float x = 0;
  float y = 0;
  // An explicit origin needs both coordinates; one given alone is ignored and the automatic
  // position is used.
  if (request.x && request.y) {
    x = *request.x;
    y = *request.y;
  } else if (!inner) {
    // Starting from 0 puts the moodboard at x = 80 on an empty board. With the rightmost edge at
    // 500 it goes to x = 580.
    float right = 0;
    for (const BoardItem& i : board.items) right = std::max(right, i.x + i.w);
    x = 80 + right;
    y = 80;
  } else {
    x = inner->x;
    // Moves right past the items that overlap the inner area, leaving a gap of 20, and stays on
    // the top row. With inner->x at 20, an item at x = 100 that is 200 wide moves the origin to
    // 320.
    for (const BoardItem& i : board.items) {
      if (overlaps(i, *inner) && !claim_frame(i, region.rect)) x = std::max(x, i.x + i.w + 20);
    }
    y = inner->y;
  }
  float scale = 1;
  if (inner) {
    // Shrinks to the tighter of the two directions and never enlarges. With 800 by 600 left and a
    // 1000 by 500 layout, the factors are 0.8 and 1.2, so the scale is 0.8 and the target 800 by
    // 400. Outside a worker region the scale stays 1.
    scale = std::min({1.0F, (inner->x + inner->w - x) / layout.width,
                      (inner->y + inner->h - y) / layout.height});
  }
  const Bounds target{x, y, layout.width * scale, layout.height * scale};
  // Requested origins are checked here too, so a worker cannot place a moodboard that leaves its
  // inner area.
  if (!valid_rect(target.x, target.y, target.w, target.h) ||
      (inner && !rect_inside(*inner, target.x, target.y, target.w, target.h))) {
    return item_failure(std::string(kFitFailure));
  }
  return Placement{target, scale};
}

void scale_presentation(types::BoardPresentation& p, float s) {
  // Only values that are present are scaled; an absent one stays absent.
  for (std::optional<float>* v : {&p.fontSize, &p.padding, &p.borderRadius}) {
    if (*v) **v *= s;
  }
}

}  // namespace

// Lists the ids in the order build_items emits its items: the frame, the slots, then the
// connectors.
std::vector<std::string> Identity::expected_ids() const {
  std::vector<std::string> ids{group_id};
  ids.insert(ids.end(), slot_item_ids.begin(), slot_item_ids.end());
  ids.insert(ids.end(), connector_item_ids.begin(), connector_item_ids.end());
  return ids;
}

std::string invocation_text(const Request& request, const Layout& layout) {
  nlohmann::json request_value = json::to_value(request);
  // The instance id is left out so that the same request and layout give the same text, and so the
  // same fingerprint, for every instance.
  request_value.erase("instanceId");
  nlohmann::json doc = nlohmann::json::object();
  doc["layout"] = json::to_value(layout);
  doc["request"] = std::move(request_value);
  return json::dump_compact(doc);
}

// Instance "a1" with a slot "hero" gives the group "moodboard-a1", the item
// "moodboard-a1-slot-hero" and, for the first connection, "moodboard-a1-connection-0". Item ids
// depend on the instance, while instance_tag depends only on the request and layout. The steps are
// ordered: group_id feeds the item ids and the fingerprint feeds the tag.
Identity make_identity(const Request& request, const Layout& layout, std::string instance_id) {
  Identity id;
  id.instance_id = std::move(instance_id);
  id.group_id = "moodboard-" + id.instance_id;
  id.template_tag = std::string(kTemplatePrefix) + layout.id;
  id.fingerprint = hash::sha256_hex(invocation_text(request, layout));
  id.instance_tag = "instance-" + id.fingerprint;
  for (const Slot& s : layout.slots) id.slot_item_ids.push_back(id.group_id + "-slot-" + s.id);
  for (std::size_t k = 0; k < layout.connections.size(); ++k) {
    id.connector_item_ids.push_back(id.group_id + "-connection-" + std::to_string(k));
  }
  return id;
}

BoardItem fresh_item(std::string id, std::string kind) {
  BoardItem item;
  item.id = std::move(id);
  item.kind = std::move(kind);
  // A starting size only; build_items overwrites it for each item it creates.
  item.w = 10;
  item.h = 10;
  return item;
}

std::string palette_ink(std::string_view colour) {
  // Undoes the sRGB transfer curve, because the luminance weights below apply to linear light and
  // not to the stored channel values.
  const auto linear = [](int v) {
    const double u = v / 255.0;
    return u <= 0.04045 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
  };
  const auto [r, g, b] = channels(colour);
  const double luminance = 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  // Pure red has luminance 0.2126 and gets the dark ink; pure blue has 0.0722 and gets white.
  return luminance > 0.179 ? "#191919" : "#FFFFFF";
}

// Rewrites the colour values in a swatch's caption and keeps its other lines. With "#FF8000", the
// lines "HEX #112233" and "RGB 17, 34, 51" become "HEX #FF8000" and "RGB 255, 128, 0". The colour
// must already be a valid hex colour, since channels does not check it.
std::string palette_copy(std::string_view text, std::string_view colour) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is dropped only before a line feed, so CRLF text comes out with plain line
    // feeds. A final line break is not kept, as no line follows it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  const auto [r, g, b] = channels(colour);
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = lines[k];
    if (k > 0) out += '\n';
    if (hex_color(line)) {
      out += colour;
    } else if (line.size() < 4) {
      out += line;
    } else if (line.starts_with("HEX ")) {
      out += "HEX ";
      out += colour;
    } else if (line.starts_with("RGB ")) {
      out += "RGB " + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b);
    } else {
      out += line;
    }
  }
  return out;
}

// Judges the text alone and never looks at the disk, so a true answer does not mean that the asset
// exists.
bool local_asset_reference(std::string_view src) {
  if (src.empty() || src.front() == '/' || src.front() == '\\') return false;
  for (std::size_t k = 0; k < src.size(); ++k) {
    // Where char is signed, a UTF-8 byte above 127 would be negative and fail the control test
    // below, refusing every non-ASCII name.
    const auto c = static_cast<unsigned char>(src[k]);
    // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8.
    const bool c1 = c == 0xC2 && k + 1 < src.size() &&
                    static_cast<unsigned char>(src[k + 1]) >= 0x80 &&
                    static_cast<unsigned char>(src[k + 1]) <= 0x9F;
    // Refusing the colon rules out URL schemes and drive letters at once.
    if (c == ':' || c < 32 || c == 127 || c1) return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = src.find_first_of("/\\", start);
    const std::string_view segment = src.substr(start, end - start);
    // An empty segment comes from a doubled or trailing separator, so "a//b" and "a/" are refused
    // just like "a/../b".
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::expected<std::optional<Bounds>, AppError> worker_inner(const WorkerRegion& region) {
  switch (region.state) {
    case WorkerRegion::State::NotWorker:
      return std::nullopt;
    case WorkerRegion::State::WorkerWithoutRegion:
      return item_failure(
          "Native moodboards require this worker's own Board region. Ask the Board agent to "
          "apply the template.");
    case WorkerRegion::State::Region:
      break;
  }
  const Bounds& r = region.rect;
  // Leaves a margin of 20 at the left, right and bottom and 52 at the top, hence 40 off the width
  // and 72 off the height. A 400 by 300 region at the origin gives x 20, y 52, width 360 and
  // height 228.
  const Bounds inner{r.x + 20, r.y + 52, r.w - 40, r.h - 72};
  if (!valid_rect(r.x, r.y, r.w, r.h) || !valid_rect(inner.x, inner.y, inner.w, inner.h)) {
    return item_failure("Worker Board region is invalid or too small for a moodboard.");
  }
  return inner;
}

std::expected<Bounds, AppError> all_bounds(std::span<const BoardItem* const> items) {
  const auto invalid = [] {
    return std::unexpected(
        conflict("Moodboard instance geometry is invalid; insert a new instance."));
  };
  if (items.empty()) return invalid();
  // Starts from the first item and not from zero, which would wrongly stretch the box to the
  // origin. Items at (10, 10) sized 20 by 20 and at (-5, 15) sized 10 by 40 give x -5, y 10, width
  // 35 and height 45. The pointers must not be null.
  float left = items[0]->x, top = items[0]->y;
  float right = items[0]->x + items[0]->w, bottom = items[0]->y + items[0]->h;
  for (const BoardItem* i : items) {
    left = std::min<float>(left, i->x);
    top = std::min<float>(top, i->y);
    right = std::max<float>(right, i->x + i->w);
    bottom = std::max<float>(bottom, i->y + i->h);
  }
  const Bounds out{left, top, right - left, bottom - top};
  if (!valid_rect(out.x, out.y, out.w, out.h)) return invalid();
  return out;
}

std::expected<NewItems, AppError> build_items(const types::Board& board, const Request& request,
                                              const Layout& layout, const Identity& identity,
                                              const WorkerRegion& region) {
  auto inner = worker_inner(region);
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto copies = photo_copies(board, request);
  if (!copies) return std::unexpected(std::move(copies.error()));
  auto placement = place(board, request, layout, region, *inner);
  if (!placement) return std::unexpected(std::move(placement.error()));
  const Bounds target = placement->target;
  const float s = placement->scale;

  // Stacking: the frame sits above everything on the board, the connectors above it and the slot
  // items above those, each slot keeping its layout order.
  constexpr std::int64_t kMaxZ = std::numeric_limits<std::int32_t>::max();
  // Sums are done in 64 bits, so passing the 32-bit limit is detected below instead of
  // overflowing. If the board's highest z is 7, the frame gets 8, the connectors 9 and a slot with
  // z 0 gets 10.
  std::int64_t top = std::numeric_limits<std::int32_t>::min();
  for (const BoardItem& i : board.items) top = std::max<std::int64_t>(top, i.z);
  const std::int64_t frame_z = board.items.empty() ? 1 : top + 1;
  std::int64_t highest = frame_z + 2;
  for (const Slot& slot : layout.slots) {
    highest = std::max<std::int64_t>(highest, slot.z + frame_z + 2);
  }
  if (frame_z > kMaxZ || highest > kMaxZ) {
    return item_failure("Board z-order exhausted.");
  }
  const std::string& title = request.label ? *request.label : layout.name;

  NewItems out;
  out.target = target;
  // The frame has to be the first item, because the connector step finds slot items by counting
  // from index 1.
  BoardItem frame = fresh_item(identity.group_id, "frame");
  frame.x = target.x;
  frame.y = target.y;
  frame.w = target.w;
  frame.h = target.h;
  frame.z = static_cast<std::int32_t>(frame_z);
  frame.text = title;
  frame.group_id = identity.group_id;
  // The frame's slotId carries the instance tag, while slot items carry their slot's own id there.
  frame.presentation = types::BoardPresentation{.role = BoardPresentationRole::Frame,
                                                .background = "transparent",
                                                .templateId = identity.template_tag,
                                                .slotId = identity.instance_tag};
  out.items.push_back(std::move(frame));

  // One item per slot.
  std::size_t next_photo = 0;
  std::size_t next_colour = 0;
  for (std::size_t k = 0; k < layout.slots.size(); ++k) {
    const Slot& slot = layout.slots[k];
    BoardItem item;
    // Photos fill the photo slots in layout order; once they run out, the remaining photo slots
    // become empty placeholders.
    if (slot.kind == "photo" && next_photo < copies->size()) {
      item = std::move((*copies)[next_photo++]);
      // A copied photo arrives with its source item's state, so these two are cleared and the id,
      // position and group are replaced below.
      item.agentActivity.reset();
      item.node.reset();
    } else {
      item = fresh_item("", slot.kind);
    }
    item.id = identity.slot_item_ids[k];
    // The copy gets a version group of its own; keeping the old id would tie it to the photo it
    // was copied from.
    if (item.version_group_id) item.version_group_id = item.id + "-versions";
    item.kind = slot.kind;
    item.x = slot.x * s + target.x;
    item.y = slot.y * s + target.y;
    item.w = slot.w * s;
    item.h = slot.h * s;
    item.z = static_cast<std::int32_t>(slot.z + frame_z + 2);
    item.group_id = identity.group_id;

    const auto override_text = request.textBySlot.find(slot.id);
    const bool has_override = override_text != request.textBySlot.end();
    // A placed photo keeps its own text, even against an override. For other items the override
    // wins, then the request's label for the slot "title", then the layout's text.
    if (!(item.kind == "photo" && item.src)) {
      if (has_override) {
        item.text = override_text->second;
      } else if (slot.id == "title" && request.label) {
        item.text = request.label;
      } else {
        item.text = slot.text;
      }
    }
    if (slot.color) item.color = slot.color;

    // The layout's presentation replaces whatever a copied photo brought along.
    types::BoardPresentation p = slot.presentation;
    p.templateId = identity.template_tag;
    p.slotId = slot.id;
    if (slot.kind == "photo") {
      p.role = item.src ? BoardPresentationRole::Image : BoardPresentationRole::Placeholder;
    }
    // Scaling comes before validate, so the check sees the sizes that will really be used.
    scale_presentation(p, s);
    if (p.role == BoardPresentationRole::Swatch) {
      // Palette colours go to swatches in slot order, and swatches beyond the palette's end keep
      // the layout's colours. With two colours and three swatches, the third is unchanged.
      if (next_colour < request.palette.size()) {
        const std::string& c = request.palette[next_colour];
        p.background = c;
        p.color = palette_ink(c);
        item.color = c;
        // Text the request gave for this slot is left alone; only the layout's or label's text has
        // its colour values rewritten.
        if (!has_override && item.text) item.text = palette_copy(*item.text, c);
      }
      ++next_colour;
    }
    if (auto ok = p.validate(); !ok) {
      return item_failure(std::string(kTypographyFailure) + ok.error());
    }
    item.presentation = std::move(p);
    if (!valid_rect(item.x, item.y, item.w, item.h) ||
        !rect_inside(target, item.x, item.y, item.w, item.h)) {
      return item_failure(std::string(kSlotSizeFailure));
    }
    if (item.kind == "photo" && !item.src) ++out.placeholders;
    out.items.push_back(std::move(item));
  }

  // A connector spans the centres of its two slot items.
  for (std::size_t k = 0; k < layout.connections.size(); ++k) {
    const Connection& c = layout.connections[k];
    const auto slot_index = [&](std::string_view id) {
      for (std::size_t n = 0; n < layout.slots.size(); ++n) {
        if (layout.slots[n].id == id) return n;
      }
      return std::size_t{0};  // parse has checked both ends
    };
    // The 1 skips the frame. These references hold only until the push_back at the end of this
    // pass, which may move the vector's storage, so they are fetched anew for each connection.
    const BoardItem& from = out.items[1 + slot_index(c.from)];
    const BoardItem& to = out.items[1 + slot_index(c.to)];
    const float fx = from.x + from.w * 0.5F, fy = from.y + from.h * 0.5F;
    const float tx = to.x + to.w * 0.5F, ty = to.y + to.h * 0.5F;
    BoardItem line = fresh_item(identity.connector_item_ids[k], "frame");
    line.x = std::min(fx, tx);
    line.y = std::min(fy, ty);
    // Centres on one line would give a box without thickness, so each side is at least 10. Centres
    // at (100, 50) and (300, 50) give x 100, y 50, width 200 and height 10.
    line.w = std::max(10.0F, std::fabs(fx - tx));
    line.h = std::max(10.0F, std::fabs(fy - ty));
    line.z = static_cast<std::int32_t>(frame_z + 1);
    line.group_id = identity.group_id;
    // The box loses the direction, as it is built from minima and absolute differences; the two
    // item ids keep which end is which.
    line.presentation = types::BoardPresentation{.role = BoardPresentationRole::Connector,
                                                 .color = "#737373",
                                                 .templateId = identity.template_tag,
                                                 .slotId = "connection-" + std::to_string(k),
                                                 .connectorFrom = from.id,
                                                 .connectorTo = to.id};
    // The minimum side of 10 extends right or down from the centres, so a connector can leave the
    // target even though both its slots fit.
    if (!valid_rect(line.x, line.y, line.w, line.h) ||
        !rect_inside(target, line.x, line.y, line.w, line.h)) {
      return item_failure("Connector would fall outside the native template bounds.");
    }
    out.items.push_back(std::move(line));
  }
  return out;
}

}  // namespace zorv::moodboard_templates
