/*
 * Draws the selected part of a board as one SVG document in a string. board_to_svg picks the items
 * and the canvas, then writes the optional background, the group boxes, the edges and the items,
 * in that order, because SVG paints later elements over earlier ones. SvgWriter::item sends each
 * item to the method for its kind and adds the status badge on top. SVG text does not wrap, so the
 * methods that show notes and prompts estimate characters per line from the box width and place
 * each line themselves. The steps append to the same string, and clip paths are written before the
 * elements that use them.
 */
#include "board_render/board_svg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "board_render/curves.hpp"
#include "board_render/internal/drawing.hpp"
#include "board_render/markup.hpp"
#include "board_render/styles.hpp"
#include "board_render/text_slides.hpp"
#include "core/text.hpp"

namespace zorv::board_render {

namespace {

using types::BoardItem;


// Appends the attributes and text of one element in order; numbers by f, text by esc.
class Svg {
 public:
  // Keeps a reference and buffers nothing. Calls such as clip_id_into may therefore write to the
  // same string between two calls on this object, and the text stays in order.
  explicit Svg(std::string& out) : out_(out) {}
  Svg& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  Svg& num(float v) {
    f_into(out_, v);
    return *this;
  }
  Svg& text(std::string_view s) {
    esc_into(out_, s);
    return *this;
  }
  Svg& integer(long long v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
  }
  // ` name="v"` with v by f.
  Svg& attr(std::string_view name, float v) {
    // The leading space lets attributes follow a bare tag name such as "<rect" directly.
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    f_into(out_, v);
    out_ += '"';
    return *this;
  }
  Svg& box(float x, float y, float w, float h) {
    return attr("x", x).attr("y", y).attr("width", w).attr("height", h);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Translates the CSS word for no fill into the one SVG uses. The result may be a view into `fill`,
// so use it while `fill` is alive.
std::string_view none_if_transparent(const std::string& fill) {
  return fill == "transparent" ? std::string_view("none") : std::string_view(fill);
}


// The state shared by the items of one document; it refers to the board and output string of a
// single board_to_svg call.
struct SvgWriter {
  const types::Board& board;
  const std::filesystem::path* images;
  bool inline_images;
  ImageBudget budget;
  Canvas canvas;
  std::string& out;
  // Optional lookup help for svg_connector; null means working from board.items alone.
  const BoardIndex* index = nullptr;

  std::optional<std::string> href(const BoardItem& item) {
    if (!item.src) return std::nullopt;
    return image_href(*item.src, images, inline_images, budget);
  }

  // Writes an image cut to a clip path. The caller must already have written a clipPath with the
  // same prefix and item id, or the reference points at nothing. `aspect` is "slice" to fill the
  // box and crop, or "meet" to show the whole image inside it.
  void image_element(const std::string& ref, float x, float y, float w, float h, std::string_view aspect,
                     std::string_view clip_prefix, const BoardItem& item) {
    Svg s(out);
    s.raw("<image href=\"").raw(ref).raw("\"").box(x, y, w, h).raw(" preserveAspectRatio=\"xMidYMid ")
        .raw(aspect).raw("\" clip-path=\"url(#");
    internal::clip_id_into(out, clip_prefix, item.id);
    s.raw(")\"/>");
  }

  // Draws a note that has no presentation, in fixed 11 px text.
  void plain_note(const BoardItem& item, float x, float y) {
    Svg s(out);
    s.raw("<rect").box(x, y, item.w, item.h).raw(" rx=\"8\" fill=\"").raw(note_fill(item.color))
        .raw("\" stroke=\"#e4e4e7\"/>");
    if (!item.text || text::trim(*item.text).empty()) return;
    // A character is taken as 6.2 wide and a line as 15 high, with margins of 20 across and 24
    // down. A note of 206 by 99 gets about 30 characters per line and 5 lines, with baselines at
    // 19, 34, 49, 64 and 79.
    const auto lines = wrap_text(*item.text, internal::char_budget((item.w - 20.0f) / 6.2f), internal::char_budget((item.h - 24.0f) / 15.0f));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      s.raw("<text").attr("x", x + 10.0f).attr("y", y + 19.0f + 15.0f * static_cast<float>(i))
          .raw(" font-size=\"11\" fill=\"#0a0a0a\">").text(lines[i]).raw("</text>");
    }
  }

  // Draws a note by its presentation: background, a clip path for the padded inner box, then the
  // wrapped lines. Widths are estimates, so the clip is what keeps a line that turns out too long
  // inside the box.
  void styled_text(const BoardItem& item, const Presentation& p, float x, float y) {
    Svg s(out);
    const float pad = p.padding;
    s.raw("<rect").box(x, y, item.w, item.h).attr("rx", p.radius).raw(" fill=\"")
        .raw(none_if_transparent(p.background)).raw("\" stroke=\"").raw(p.text_role ? "none" : "#e4e4e7")
        .raw("\"/>");
    // Padding larger than half the item makes these sizes negative. The clip rectangle below
    // clamps them to 0, since SVG does not allow a negative width or height.
    const float ix = x + pad, iy = y + pad, iw = item.w - 2.0f * pad, ih = item.h - 2.0f * pad;
    s.raw("<clipPath id=\"");
    internal::clip_id_into(out, "text-", item.id);
    s.raw("\"><rect").box(ix, iy, std::max(iw, 0.0f), std::max(ih, 0.0f)).raw("/></clipPath><g clip-path=\"url(#");
    internal::clip_id_into(out, "text-", item.id);
    s.raw(")\">");

    const float size = p.font_size, lh = p.line_height;
    // A character is taken as 0.56 of the font size: at size 20 an inner width of 224 holds about
    // 20.
    const std::size_t per_line = internal::char_budget(iw / (size * 0.56f));
    const float step = size * lh;
    // Rounded up so that a partly visible last line is still drawn and then cut by the clip. With
    // size 20 and line height 1.5 a step is 30, so an inner height of 100 gives 4 lines, not 3.
    const float limit_f = std::ceil(ih / step);
    const std::size_t limit = internal::char_budget(limit_f);
    // Half of the extra line height, which lies above the text: 5 for size 20 and line height 1.5.
    const float half_leading = size * (lh - 1.0f) * 0.5f;
    // The checkbox side follows the font but stays at 12 or more: 17 at size 20, 12 at size 10.
    const float box = std::max(size * 0.85f, 12.0f);
    // Leaves about three characters of room for the checkbox and its gap. The test comes first
    // because these are unsigned: 2 - 3 would wrap round to a huge number.
    const std::size_t per_check = per_line > 3 ? per_line - 3 : 1;
    std::string_view anchor = "start";
    float anchor_x = ix;
    if (p.align == BoardTextAlign::Center) {
      anchor = "middle";
      anchor_x = x + item.w * 0.5f;
    } else if (p.align == BoardTextAlign::Right) {
      anchor = "end";
      anchor_x = x + item.w - pad;
    }
    const std::string_view all = item.text ? std::string_view(*item.text) : std::string_view();
    std::size_t n = 0;
    std::size_t start = 0;
    // `n` counts drawn rows across the whole text, not per source line. It sets the vertical
    // position and ends both loops at the limit.
    while (n < limit) {
      const std::size_t nl = all.find('\n', start);
      const std::string_view line = all.substr(start, nl == std::string_view::npos ? all.size() - start : nl - start);
      const auto check = checklist_line(line);
      const std::string_view content = check ? check->second : line;
      std::vector<std::string> segments = wrap_text(content, check ? per_check : per_line, limit);
      // A blank line still has to take up a row, and a checklist line without a label still needs
      // its box.
      if (content.empty()) segments.emplace_back();
      for (std::size_t k = 0; k < segments.size() && n < limit; ++k) {
        // The baseline sits half the leading plus 0.8 of the font size below the top of the row.
        // For size 20 and line height 1.5 that is 21 for the first row and 51 for the second.
        const float baseline = iy + size * ((lh - 1.0f) * 0.5f + 0.8f) + static_cast<float>(n) * step;
        // The box belongs to the first row of a wrapped entry; later rows get just the matching
        // indent.
        if (check && k == 0) {
          const float by = iy + static_cast<float>(n) * step + half_leading;
          s.raw("<rect").box(ix, by, box, box).raw(" rx=\"2\" fill=\"none\" stroke=\"").raw(p.color).raw("\"/>");
          if (check->first) {
            // The tick is drawn with relative moves. In a box of 20 it starts at 4,10, goes down
            // to 8,14 and up to 16,6.
            s.raw("<path d=\"M ").num(ix + box * 0.2f).raw(" ").num(by + box * 0.5f).raw(" l ").num(box * 0.2f)
                .raw(" ").num(box * 0.2f).raw(" ").num(box * 0.4f).raw(" ").num(-box * 0.4f)
                .raw("\" fill=\"none\" stroke=\"").raw(p.color).raw("\" stroke-width=\"1.5\"/>");
          }
        }
        // Checklist rows start right of the box whatever the alignment is, so that the labels line
        // up.
        s.raw("<text").attr("x", check ? ix + box + 8.0f : anchor_x).attr("y", baseline).attr("font-size", size)
            .raw(" font-weight=\"").integer(p.weight).raw("\" text-anchor=\"").raw(check ? "start" : anchor)
            .raw("\" fill=\"").raw(p.color).raw("\">").text(segments[k]).raw("</text>");
        ++n;
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    s.raw("</g>");
  }

  // Draws a node as a card with title, state chip, image or prompt, and ports. It reads item.node
  // without a check, so the caller must make sure it is set, as item() does.
  void node_card(const BoardItem& item, float x, float y) {
    Svg s(out);
    const std::string title = node_title(item);
    s.raw("<rect").box(x, y, item.w, item.h).raw(" rx=\"12\" fill=\"#ffffff\" stroke=\"#e4e4e7\"/>");
    s.raw("<text").attr("x", x + 10.0f).attr("y", y + 16.0f).raw(" font-size=\"11\" font-weight=\"600\" fill=\"#0a0a0a\">")
        .text(title).raw("</text>");
    struct Chip {
      std::string_view fill, opacity, colour, label;
    };
    const std::string_view state = item.node->state ? std::string_view(*item.node->state) : std::string_view();
    // The look for an absent or unknown state.
    Chip chip{"#eeeef0", "1", "#787880", "Idle"};
    if (state == "done") chip = {"#0d7835", "0.15", "#0d7835", "Done"};
    if (state == "error") chip = {"#c32b31", "0.15", "#c32b31", "Error"};
    if (state == "queued") chip = {"#935c08", "0.2", "#935c08", "Queued"};
    if (state == "running") chip = {"#0a0a0a", "0.08", "#0a0a0a", "Running"};
    // SVG cannot size a box to its text, so the width is estimated at 6.3 per letter plus 12:
    // "Done" gives 37.2. The chip ends 8 before the card's right edge.
    const float cw = static_cast<float>(chip.label.size()) * 6.3f + 12.0f;
    s.raw("<rect").attr("x", x + item.w - cw - 8.0f).attr("y", y + 6.0f).attr("width", cw)
        .raw(" height=\"14\" rx=\"7\" fill=\"").raw(chip.fill).raw("\" fill-opacity=\"").raw(chip.opacity).raw("\"/>");
    s.raw("<text").attr("x", x + item.w - 8.0f - cw * 0.5f).attr("y", y + 16.0f)
        .raw(" font-size=\"9\" font-weight=\"600\" letter-spacing=\"0.5\" fill=\"").raw(chip.colour)
        .raw("\" text-anchor=\"middle\">").raw(text::to_ascii_uppercase(chip.label)).raw("</text>");
    if (const auto ref = href(item)) {
      // Keeps the image box at 1 or more in cards smaller than the margins.
      const float ix = x + 8.0f, iy = y + 26.0f, iw = std::max(item.w - 16.0f, 1.0f), ih = std::max(item.h - 34.0f, 1.0f);
      s.raw("<clipPath id=\"");
      internal::clip_id_into(out, "clip-", item.id);
      s.raw("\"><rect").box(ix, iy, iw, ih).raw(" rx=\"8\"/></clipPath>");
      image_element(*ref, ix, iy, iw, ih, "slice", "clip-", item);
    } else {
      const std::string_view prompt = item.node->prompt ? text::trim(*item.node->prompt) : std::string_view();
      // The title stands in for a missing or blank prompt. The text is held to three lines
      // whatever the card's height.
      const auto lines = wrap_text(prompt.empty() ? std::string_view(title) : prompt, internal::char_budget((item.w - 20.0f) / 5.8f), 3);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        s.raw("<text").attr("x", x + 10.0f).attr("y", y + 36.0f + 13.0f * static_cast<float>(i))
            .raw(" font-size=\"10\" fill=\"#52525b\">").text(lines[i]).raw("</text>");
      }
    }
    const types::NodePorts ports = types::port_specs(*item.node);
    // Port i is centred 52 + 22 * i below the card's top, so 52, 74, 96. Inputs sit on the left
    // edge and outputs on the right, half outside the card.
    auto port = [&](const types::PortSpec& spec, float px, std::size_t i) {
      const std::string_view colour = spec.port_type == "params" ? "#787880" : spec.port_type == "text" ? "#935c08" : "#0a0a0a";
      s.raw("<circle").attr("cx", px).attr("cy", y + 52.0f + 22.0f * static_cast<float>(i))
          .raw(" r=\"5.5\" fill=\"").raw(colour).raw("\" stroke=\"#ffffff\" stroke-width=\"2\"/>");
    };
    for (std::size_t i = 0; i < ports.inputs.size(); ++i) port(ports.inputs[i], x, i);
    for (std::size_t i = 0; i < ports.outputs.size(); ++i) port(ports.outputs[i], x + item.w, i);
  }

  void photo(const BoardItem& item, float x, float y) {
    Svg s(out);
    if (const auto ref = href(item)) {
      s.raw("<clipPath id=\"");
      internal::clip_id_into(out, "clip-", item.id);
      s.raw("\"><rect").box(x, y, item.w, item.h).raw(" rx=\"8\"/></clipPath>");
      // Drawn beneath the image, so transparent parts of it show white.
      s.raw("<rect").box(x, y, item.w, item.h).raw(" rx=\"8\" fill=\"#ffffff\" stroke=\"#e4e4e7\"/>");
      image_element(*ref, x, y, item.w, item.h, "slice", "clip-", item);
      return;
    }
    // Without a usable image a grey box keeps the photo's place.
    s.raw("<rect").box(x, y, item.w, item.h).raw(" rx=\"8\" fill=\"#eeeef0\" stroke=\"#e4e4e7\"/>");
  }

  // Draws a photo by its presentation. The clip path is written before the branches because both
  // the image and the placeholder refer to it.
  void styled_image(const BoardItem& item, const Presentation& p, float x, float y) {
    Svg s(out);
    s.raw("<rect").box(x, y, item.w, item.h).attr("rx", p.radius).raw(" fill=\"")
        .raw(none_if_transparent(p.background)).raw("\"/>");
    s.raw("<clipPath id=\"");
    internal::clip_id_into(out, "media-", item.id);
    s.raw("\"><rect").box(x, y, item.w, item.h).attr("rx", p.radius).raw("/></clipPath>");
    if (const auto ref = href(item)) {
      const float pad = p.padding;
      image_element(*ref, x + pad, y + pad, std::max(item.w - 2.0f * pad, 0.0f), std::max(item.h - 2.0f * pad, 0.0f),
                    p.fit == BoardImageFit::Contain ? "meet" : "slice", "media-", item);
      return;
    }
    // An image that cannot be shown leaves just the background; the icon and label are for items
    // that are placeholders by role.
    if (p.role != BoardPresentationRole::Placeholder) return;
    // Icon and label are placed around the centre: the 24 by 20 icon ends 8 above it, and the
    // label's baseline lies one font size below it.
    const float cx = x + item.w * 0.5f, cy = y + item.h * 0.5f;
    s.raw("<g clip-path=\"url(#");
    internal::clip_id_into(out, "media-", item.id);
    s.raw(")\" fill=\"none\" stroke=\"").raw(p.color).raw("\" stroke-width=\"1.5\"><rect")
        .attr("x", cx - 12.0f).attr("y", cy - 28.0f).raw(" width=\"24\" height=\"20\" rx=\"2\"/><path d=\"M ")
        .num(cx - 12.0f).raw(" ").num(cy - 10.0f).raw(" l 7 -7 5 5 4 -4 8 8\"/></g>");
    s.raw("<text").attr("x", cx).attr("y", cy + p.font_size).attr("font-size", p.font_size)
        .raw(" font-weight=\"").integer(p.weight).raw("\" fill=\"").raw(p.color)
        .raw("\" text-anchor=\"middle\" clip-path=\"url(#");
    internal::clip_id_into(out, "media-", item.id);
    s.raw(")\">").text(internal::label_or(item.text, "Add an image")).raw("</text>");
  }

  void frame_box(const BoardItem& item, const Presentation& p, float x, float y) {
    Svg(out).raw("<rect").box(x, y, item.w, item.h).attr("rx", p.radius).raw(" fill=\"")
        .raw(none_if_transparent(p.background)).raw("\" stroke=\"#e4e4e7\"/>");
  }

  void generic_card(const BoardItem& item, float x, float y) {
    Svg(out).raw("<rect").box(x, y, item.w, item.h).raw(" rx=\"8\" fill=\"#ffffff\" stroke=\"#e4e4e7\"/>")
        .raw("<text").attr("x", x + 10.0f).attr("y", y + 16.0f).raw(" font-size=\"10\" fill=\"#787880\">")
        .text(item.kind).raw("</text>");
  }

  // Marks the top right corner with a circle centred on it, so the badge reaches beyond the item.
  // An absent or unknown status draws nothing.
  void badge(const BoardItem& item, float x, float y) {
    if (!item.status) return;
    const auto chip = status_chip(*item.status);
    if (!chip) return;
    const float cx = x + item.w, cy = y;
    Svg(out).raw("<g aria-label=\"").raw(chip->label).raw("\"><circle").attr("cx", cx).attr("cy", cy)
        .raw(" r=\"9\" fill=\"").raw(chip->colour).raw("\" stroke=\"#ffffff\" stroke-width=\"2\"/><text")
        .attr("x", cx).attr("y", cy)
        .raw(" font-size=\"10\" font-weight=\"700\" fill=\"#ffffff\" text-anchor=\"middle\" dominant-baseline=\"central\">")
        .raw(chip->glyph).raw("</text></g>");
  }

  // Connectors leave early: they take board coordinates and the origin separately and get no
  // badge. The other items are moved to canvas coordinates once, here, and the methods above rely
  // on that.
  void item(const BoardItem& it) {
    const auto p = presentation(it);
    if (p && p->role == BoardPresentationRole::Connector) {
      svg_connector(it, board.items, out, canvas.ox, canvas.oy, index);
      return;
    }
    const float x = it.x - canvas.ox, y = it.y - canvas.oy;
    if (it.kind == "note") {
      p ? styled_text(it, *p, x, y) : plain_note(it, x, y);
    } else if (it.kind == "node" && it.node) {
      node_card(it, x, y);
    } else if (it.kind == "photo") {
      p ? styled_image(it, *p, x, y) : photo(it, x, y);
    } else if (it.kind == "frame" && p) {
      frame_box(it, *p, x, y);
    } else {
      generic_card(it, x, y);
    }
    // Comes last so that the badge lies over the item.
    badge(it, x, y);
  }
};

}  // namespace

std::optional<SvgDocument> board_to_svg(const types::Board& board, const std::filesystem::path* images_folder,
                                        const RenderScope& scope, bool inline_images, bool background,
                                        const BoardIndex* index) {
  // An index of another board would give wrong items, so it is dropped and the work goes on
  // without one. The test compares addresses: an index of an equal copy is dropped too.
  if (index && &index->board() != &board) index = nullptr;
  const auto selected = selected_items(board, scope, index);
  const auto canvas = canvas_of(selected, scope);
  if (!canvas) return std::nullopt;
  SvgDocument doc;
  doc.selected = selected.size();
  doc.width = canvas->w;
  doc.height = canvas->h;
  // Refers to the string inside `doc`, and the writers below hold the same reference, so `doc` has
  // to stay in place until the drawing is done.
  std::string& out = doc.svg;
  out.reserve(4096);
  Svg s(out);
  s.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ").num(canvas->w).raw(" ").num(canvas->h)
      .raw("\"").attr("width", canvas->w).attr("height", canvas->h).raw(">");
  if (background) s.raw("<rect").attr("width", canvas->w).attr("height", canvas->h).raw(" fill=\"#f4f4f5\"/>");
  for (const auto& g : internal::group_boxes(board, selected, canvas->ox, canvas->oy)) {
    // Writes the tint as "r g b" for the fill, the border and the title; the opacity is in
    // attributes of its own.
    auto rgb = [&] {
      s.integer(g.tint[0]).raw(" ").integer(g.tint[1]).raw(" ").integer(g.tint[2]);
    };
    s.raw("<g data-group-id=\"").text(g.key).raw("\"><rect").box(g.x, g.y, g.w, g.h).raw(" rx=\"12\" fill=\"rgb(");
    rgb();
    s.raw(")\" fill-opacity=\"0.14\" stroke=\"rgb(");
    rgb();
    s.raw(")\" stroke-opacity=\"0.35\" stroke-width=\"1.5\"/>");
    if (!g.title.empty()) {
      // y is the text's baseline, not its top, hence the added font size: a title of size 14 sits
      // 18 below the group's top.
      s.raw("<text").attr("x", g.x + 12.0f).attr("y", g.y + static_cast<float>(g.title_size) + 4.0f)
          .raw(" font-size=\"").integer(g.title_size).raw("\" font-weight=\"600\" fill=\"rgb(");
      rgb();
      s.raw(")\">").text(g.title).raw("</text>");
    }
    s.raw("</g>");
  }
  // After the groups, so that their fill does not tint the edges, and before the items, which
  // cover the line ends.
  svg_edges(board.edges, selected, out, canvas->ox, canvas->oy, index);
  SvgWriter w{board, images_folder, inline_images, {}, *canvas, out, index};
  for (const auto* item : internal::drawing_order(selected)) w.item(*item);
  out += "</svg>";
  return doc;
}

}  // namespace zorv::board_render
