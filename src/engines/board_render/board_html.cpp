/*
 * Draws the selected part of a board as an HTML page held in one string. board_to_html picks the
 * items and the canvas, then fills a body string with the edges, the group boxes and the items in
 * drawing order, and finally wraps it in the head and the stylesheet. HtmlWriter turns one item at
 * a time into an element and appends it to that same body. Positions are written relative to the
 * canvas origin, and nothing sets a z-index, so the order of writing decides what covers what.
 */
#include "board_render/board_html.hpp"

#include <charconv>

#include "board_render/curves.hpp"
#include "board_render/internal/drawing.hpp"
#include "board_render/markup.hpp"
#include "board_render/styles.hpp"
#include "core/text.hpp"

namespace zorv::board_render {

// The class names are shared with the strings in HtmlWriter::item and board_to_html: renaming one
// here means renaming it there. The inline styles written on single elements override these rules.
// `pre-wrap` on .note is what keeps the line breaks of a note written as one run of text.
const std::string_view kBoardStylesheet =
    "body{margin:0;background:#f4f4f5;font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;}"
    ".board{position:relative;margin:24px auto;background:#f4f4f5;}"
    ".edges{position:absolute;inset:0;pointer-events:none;}"
    ".group{position:absolute;border-radius:12px;border:1.5px solid;}"
    ".group h2{margin:0;padding:8px 0 0 12px;font-weight:600;}"
    ".item{position:absolute;border:1px solid #e4e4e7;border-radius:8px;background:#fff;box-sizing:border-box;"
    "overflow:hidden;}"
    ".item figure,.item p{margin:0;}"
    ".photo img{width:100%;height:100%;object-fit:cover;display:block;}"
    ".note{padding:8px 10px;font-size:11px;line-height:15px;color:#0a0a0a;white-space:pre-wrap;}"
    ".note.yellow{background:#faf0c7;}"
    ".note.blue{background:#dbe8fa;}"
    ".note.green{background:#def2e1;}"
    ".note.pink{background:#fae2e8;}"
    ".note.purple{background:#ece4fa;}"
    ".node{border-radius:12px;font-size:11px;color:#0a0a0a;}"
    ".node>header{display:flex;align-items:center;gap:6px;padding:6px 10px;font-weight:600;}"
    ".node .state{margin-left:auto;padding:1px 6px;border-radius:999px;font-size:9px;font-weight:600;"
    "text-transform:uppercase;letter-spacing:.5px;}"
    ".state.idle{background:#eeeef0;color:#787880;}"
    ".state.queued{background:rgba(147,92,8,.2);color:#935c08;}"
    ".state.running{background:rgba(10,10,10,.08);color:#0a0a0a;}"
    ".state.done{background:rgba(13,120,53,.15);color:#0d7835;}"
    ".state.error{background:rgba(195,43,49,.15);color:#c32b31;}"
    ".node .body{padding:2px 10px;font-size:10px;color:#52525b;}"
    ".node img{display:block;width:calc(100% - 16px);height:calc(100% - 34px);margin:2px 8px;object-fit:cover;"
    "border-radius:8px;}"
    ".status{position:absolute;width:18px;height:18px;border-radius:50%;border:2px solid #fff;color:#fff;"
    "font-size:10px;font-weight:700;line-height:18px;text-align:center;transform:translate(50%,-50%);}"
    ".status.approved{background:#0d7835;}"
    ".status.denied{background:#c32b31;}"
    ".status.review{background:#935c08;}"
    ".status.maybe,.status.pick{background:#0a0a0a;}"
    ".missing{display:flex;align-items:center;justify-content:center;height:100%;color:#787880;font-size:10px;"
    "background:#eeeef0;}";

namespace {

using types::BoardItem;

// Appends text in order: fixed markup as it is, numbers by f, free text by esc.
struct Html {
  // Borrowed, not owned: the string has to outlive this object. Several Html objects may append to
  // one string, since none of them buffers.
  std::string& out;
  Html& raw(std::string_view s) {
    out += s;
    return *this;
  }
  Html& num(float v) {
    f_into(out, v);
    return *this;
  }
  Html& text(std::string_view s) {
    esc_into(out, s);
    return *this;
  }
  Html& integer(long long v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code is not looked at.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
  }
};


// Tells which of the two note forms is needed. It splits lines exactly as note_text_into does and
// stops at the first match.
bool has_checklist_line(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (checklist_line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start))) {
      return true;
    }
    if (nl == std::string_view::npos) return false;
    // After a trailing newline `start` equals the text's size. substr allows that and gives one
    // last empty line, and the search then ends.
    start = nl + 1;
  }
}

// Writes one block span per line, so n newlines give n + 1 spans: "a\n\n" becomes a span with "a"
// and two blank ones. Empty text gives a single blank span.
void note_text_into(std::string& out, std::string_view text) {
  Html h{out};
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (const auto check = checklist_line(line)) {
      // The label is written twice, as the checkbox's accessible name and as the visible text, and
      // is escaped both times.
      h.raw("<span style=\"display:flex;gap:8px;align-items:baseline;text-align:left;\"><input type=\"checkbox\" disabled")
          .raw(check->first ? " checked" : "").raw(" aria-label=\"").text(check->second)
          .raw("\" style=\"margin:0;width:1em;height:1em;\"/><span>").text(check->second).raw("</span></span>");
    } else if (line.empty()) {
      // A block span without content would collapse to no height; the no-break space keeps the
      // blank line visible.
      h.raw("<span style=\"display:block;\">&#160;</span>");
    } else {
      h.raw("<span style=\"display:block;\">").text(line).raw("</span>");
    }
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// The state shared by the items of one page. It lives for a single board_to_html call and refers
// to that call's board and body string.
struct HtmlWriter {
  const types::Board& board;
  const std::filesystem::path* images;
  bool embed;
  // One budget for the whole page: it is handed to image_href for each image in drawing order, not
  // started afresh per item.
  ImageBudget budget;
  Canvas canvas;
  std::string& out;

  std::optional<std::string> href(const BoardItem& item) {
    if (!item.src) return std::nullopt;
    return image_href(*item.src, images, embed, budget);
  }

  // Writes one item. Connectors are handled first because they are lines without a box; the other
  // items get a positioned element chosen by kind, and what fits no branch ends up as a generic
  // card.
  void item(const BoardItem& it) {
    Html h{out};
    const auto p = presentation(it);
    if (p && p->role == BoardPresentationRole::Connector) {
      // A connector gets an SVG of its own, as large as the canvas. Its path can then use canvas
      // coordinates, while the element still takes its place in the drawing order between the HTML
      // items.
      h.raw("<svg class=\"edges\" width=\"").num(canvas.w).raw("\" height=\"").num(canvas.h).raw("\" viewBox=\"0 0 ")
          .num(canvas.w).raw(" ").num(canvas.h).raw("\" aria-label=\"").text(label_or_any(it.text, "Connection"))
          .raw("\">");
      svg_connector(it, board.items, out, canvas.ox, canvas.oy);
      h.raw("</svg>");
      return;
    }
    std::string style;
    style.reserve(256);
    Html st{style};
    // Moves the item from board to canvas coordinates: with an origin of 100, an item at x 130
    // gets a left of 30.
    st.raw("left:").num(it.x - canvas.ox).raw("px;top:").num(it.y - canvas.oy).raw("px;width:").num(it.w)
        .raw("px;height:").num(it.h).raw("px;");
    if (p && it.kind != "node") {
      // Presentation values go inline so that they win over the stylesheet. For text roles, images
      // and placeholders `border:0` removes the 1px border that .item would add.
      st.raw("font-size:").num(p->font_size).raw("px;font-weight:").integer(p->weight).raw(";text-align:")
          .raw(p->align == BoardTextAlign::Center ? "center" : p->align == BoardTextAlign::Right ? "right" : "left")
          .raw(";line-height:").num(p->line_height).raw(";color:").raw(p->color).raw(";background:").raw(p->background)
          .raw(";padding:").num(p->padding).raw("px;border-radius:").num(p->radius)
          .raw("px;overflow-wrap:anywhere;margin:0;")
          .raw(p->text_role || p->role == BoardPresentationRole::Image || p->role == BoardPresentationRole::Placeholder
                   ? "border:0;"
                   : "");
    }
    // Stays empty for an absent status or one status_chip does not know, so the branches below can
    // append it without a check.
    std::string status;
    if (it.status) {
      if (const auto chip = status_chip(*it.status)) {
        Html(status).raw("<span class=\"status ").text(*it.status).raw("\" title=\"").raw(chip->label).raw("\">")
            .raw(chip->glyph).raw("</span>");
      }
    }
    if (it.kind == "note") {
      std::string_view colour_class;
      // Just the five colours that have a .note rule become a class. Another value gets no class
      // and keeps the white of .item, unless a presentation sets a background.
      if (it.color && (*it.color == "blue" || *it.color == "pink" || *it.color == "green" || *it.color == "yellow" ||
                       *it.color == "purple")) {
        colour_class = *it.color;
      }
      h.raw("  <article class=\"item note").raw(colour_class.empty() ? "" : " ").raw(colour_class)
          .raw("\" data-node-id=\"").text(it.id).raw("\" style=\"").raw(style).raw("\"><p>");
      const std::string_view text = it.text ? std::string_view(*it.text) : std::string_view();
      // With a checklist line the note is split into spans, one per line. Without one it is a
      // single run of text whose line breaks depend on `pre-wrap`.
      if (has_checklist_line(text)) {
        note_text_into(out, text);
      } else {
        h.text(text);
      }
      h.raw("</p>").raw(status).raw("</article>\n");
    } else if (it.kind == "node" && it.node) {
      const std::string_view state = it.node->state ? std::string_view(*it.node->state) : std::string_view();
      // An absent or unknown state is shown as idle. `cls` has to be one of the .state rules.
      std::string_view cls = "idle", label = "Idle";
      if (state == "done") cls = "done", label = "Done";
      if (state == "error") cls = "error", label = "Error";
      if (state == "queued") cls = "queued", label = "Queued";
      if (state == "running") cls = "running", label = "Running";
      const std::string title = node_title(it);
      // The node keeps the base style only.
      std::string base;
      Html(base).raw("left:").num(it.x - canvas.ox).raw("px;top:").num(it.y - canvas.oy).raw("px;width:").num(it.w)
          .raw("px;height:").num(it.h).raw("px;");
      h.raw("  <article class=\"item node\" data-node-id=\"").text(it.id).raw("\" data-node-kind=\"")
          .text(it.node->nodeKind).raw("\" style=\"").raw(base).raw("\"><header>").text(title)
          .raw("<span class=\"state ").raw(cls).raw("\">").raw(label).raw("</span></header>");
      // The image takes the place of the prompt. With neither an image nor a prompt that is more
      // than blanks, the card has just its header.
      if (const auto ref = href(it)) {
        h.raw("<img src=\"").raw(*ref).raw("\" alt=\"").text(title).raw("\" />");
      } else if (const std::string_view prompt = it.node->prompt ? text::trim(*it.node->prompt) : std::string_view();
                 !prompt.empty()) {
        h.raw("<p class=\"body\">").text(prompt).raw("</p>");
      }
      h.raw(status).raw("</article>\n");
    } else if (it.kind == "photo") {
      h.raw("  <figure class=\"item photo\" data-node-id=\"").text(it.id).raw("\" style=\"").raw(style).raw("\">");
      if (const auto ref = href(it)) {
        h.raw("<img src=\"").raw(*ref).raw("\" alt=\"").text(it.text ? std::string_view(*it.text) : std::string_view())
            .raw("\"");
        // Overrides the `cover` that the .photo img rule sets, so that an image can also be shown
        // whole.
        if (p) h.raw(" style=\"object-fit:").raw(p->fit == BoardImageFit::Cover ? "cover" : "contain").raw(";\"");
        h.raw(" />");
      } else if (p && p->role == BoardPresentationRole::Placeholder) {
        h.raw("<div style=\"height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;"
              "gap:12px;\"><svg width=\"28\" height=\"28\" viewBox=\"0 0 28 28\" fill=\"none\" stroke=\"currentColor\" "
              "stroke-width=\"1.5\" aria-hidden=\"true\"><rect x=\"2\" y=\"4\" width=\"24\" height=\"20\" rx=\"2\"/>"
              "<path d=\"M 2 22 l 7 -7 5 5 4 -4 8 8\"/></svg><span>")
            .text(internal::label_or(it.text, "Add an image")).raw("</span></div>");
      } else {
        h.raw("<div class=\"missing\">image unavailable</div>");
      }
      h.raw(status).raw("</figure>\n");
    } else if (it.kind == "frame" && p) {
      // The frame's text is not drawn; it serves as the accessible name.
      h.raw("<section class=\"item\" data-node-id=\"").text(it.id).raw("\" aria-label=\"")
          .text(label_or_any(it.text, "Artboard")).raw("\" style=\"").raw(style).raw("\"></section>\n");
    } else {
      // Reached by unknown kinds, by a node without a node record and by a frame without a
      // presentation. The kind itself is the visible text.
      h.raw("  <article class=\"item\" data-node-id=\"").text(it.id).raw("\" style=\"").raw(style)
          .raw("\"><p class=\"body\">").text(it.kind).raw("</p>").raw(status).raw("</article>\n");
    }
  }

  // The item's text when it has any, else the fallback.
  static std::string_view label_or_any(const std::optional<std::string>& text, std::string_view fallback) {
    // Empty text counts as absent, but text of blanks is kept. The result is a view into the item
    // or the fallback and is valid as long as they are.
    return text && !text->empty() ? std::string_view(*text) : fallback;
  }
};

// Ends inside the open title element; board_to_html adds the escaped title and closes it.
constexpr std::string_view kHead =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n<title>";

}  // namespace

// Uses the span form without asking has_checklist_line, so plain text is split into lines here
// too.
std::string html_note_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  note_text_into(out, text);
  return out;
}

std::optional<std::string> board_to_html(const types::Board& board, const std::filesystem::path* images_folder,
                                         const RenderScope& scope, bool embed_images, std::string_view title) {
  const auto selected = selected_items(board, scope);
  const auto canvas = canvas_of(selected, scope);
  // Leaves before any markup is written, so a caller gets a whole page or nothing.
  if (!canvas) return std::nullopt;
  std::string body;
  body.reserve(4096);
  Html b{body};
  std::string edges;
  svg_edges(board.edges, selected, edges, canvas->ox, canvas->oy);
  // Edges come first in the body and so lie beneath the groups and items. A board without visible
  // edges gets no empty SVG.
  if (!edges.empty()) {
    b.raw("  <svg class=\"edges\" viewBox=\"0 0 ").num(canvas->w).raw(" ").num(canvas->h).raw("\" width=\"")
        .num(canvas->w).raw("\" height=\"").num(canvas->h).raw("\">").raw(edges).raw("</svg>\n");
  }
  for (const auto& g : internal::group_boxes(board, selected, canvas->ox, canvas->oy)) {
    // Writes the tint as "r,g,b". The same three numbers serve the faint fill, the stronger border
    // and the title, each inside its own rgb or rgba call.
    auto rgb = [&] { b.integer(g.tint[0]).raw(",").integer(g.tint[1]).raw(",").integer(g.tint[2]); };
    b.raw("  <section class=\"group\" data-group-id=\"").text(g.key).raw("\" style=\"left:").num(g.x).raw("px;top:")
        .num(g.y).raw("px;width:").num(g.w).raw("px;height:").num(g.h).raw("px;background:rgba(");
    rgb();
    b.raw(",0.14);border-color:rgba(");
    rgb();
    b.raw(",0.35);\">");
    if (!g.title.empty()) {
      b.raw("<h2 style=\"font-size:").integer(g.title_size).raw("px;color:rgb(");
      rgb();
      b.raw(");\">").text(g.title).raw("</h2>");
    }
    b.raw("</section>\n");
  }
  // Starts with a fresh image budget and appends to `body` after the groups.
  HtmlWriter w{board, images_folder, embed_images, {}, *canvas, body};
  for (const auto* item : internal::drawing_order(selected)) w.item(*item);

  std::string page;
  // The body is complete by now, so one reservation can cover the page; the extra 256 is for the
  // fixed tags below.
  page.reserve(kHead.size() + title.size() + kBoardStylesheet.size() + body.size() + 256);
  Html h{page};
  h.raw(kHead).text(title).raw("</title>\n<style>\n").raw(kBoardStylesheet).raw("\n</style>\n</head>\n<body>\n")
      .raw("<main class=\"board\" style=\"width:").num(canvas->w).raw("px;height:").num(canvas->h).raw("px;\">\n")
      .raw(body).raw("</main>\n</body>\n</html>\n");
  return page;
}

}  // namespace zorv::board_render
