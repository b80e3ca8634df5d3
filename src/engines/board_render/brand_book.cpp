/*
 * Turns document blocks into page-sized SVG strings in two stages: each block is first laid out
 * into draw commands relative to its own top left corner, then pages are filled by placing those
 * commands at a running y. Layout knows nothing of pages, and paging reads just the heights and
 * the draws. A page string is opened by doc_open_svg, filled with text and rectangles, and closed
 * by its footer and end tag, so these steps must keep that order. The cover shares the opening and
 * the text writer but sets its parts at its own positions.
 */
#include "board_render/brand_book.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "board_render/markup.hpp"
#include "board_render/styles.hpp"
#include "board_render/text_slides.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace zorv::board_render {

namespace {

// Page frame in the units of the 595 by 842 view box: 64 + 467 = 531 leaves 64 free on the right
// as well, and blocks get 752 - 76 = 676 of height. The footer baseline lies below kBottom, out of
// the way of blocks that fit.
constexpr float kLeft = 64;
constexpr float kContentWidth = 467;
constexpr float kTop = 76;
constexpr float kBottom = 752;
constexpr float kFooterBaseline = 778;
constexpr float kPageNumberX = 511;

// Characters that fit a width at a font's average advance: at least one, truncated.
std::size_t budget(float width, float advance) {
  const float chars = width / advance;
  // The negated test also catches NaN, and the cap below comes before the cast because converting
  // a float too large for size_t is undefined. For a heading, 467 / 11.44 = 40.8 gives 40
  // characters.
  if (!(chars >= 1)) return 1;
  if (chars >= 1e18f) return static_cast<std::size_t>(1e18);
  return static_cast<std::size_t>(chars);
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

Draw text_draw(std::string text, std::optional<std::string> family, DocTextStyle style, float x, float y) {
  return Draw{Draw::Text{std::move(text), std::move(family), std::move(style), x, y}};
}

DocLayout lay_out(const DocBlock::Heading& h, float width) {
  DocLayout out;
  float y = 30;
  for (std::string& line : wrap_text(h.text, budget(width, 11.44f), 24)) {
    out.draws.push_back(text_draw(std::move(line), std::nullopt, DocTextStyle::heading(), 0, y + 18.04f));
    y += 26.4f;
  }
  out.height = y + 14;
  return out;
}

// Stacks label, paragraphs and swatches, each of them optional: a blank label takes no room, so
// the text then starts at 0 instead of 20.2. `end` is the bottom of the last part, and 16 more
// separate the block from the next.
DocLayout lay_out(const DocBlock::Section& s, float width) {
  DocLayout out;
  float y = 0;
  if (!blank(s.label)) {
    out.draws.push_back(text_draw(unicode::to_upper_full(s.label), std::nullopt, DocTextStyle::label(), 0, 9.02f));
    y = 20.2f;
  }
  for (std::size_t p = 0; p < s.paragraphs.size(); ++p) {
    if (p > 0) y += 6;
    for (std::string& line : wrap_text(s.paragraphs[p], budget(width, 6.76f), 24)) {
      out.draws.push_back(text_draw(std::move(line), std::nullopt, DocTextStyle::paragraph(), 0, y + 10.66f));
      y += 18.85f;
    }
  }
  float end = y;
  if (!s.swatches.empty()) {
    // Swatches are 88 wide on a pitch of 100, and the last one in a row needs no gap after it,
    // hence the 12 added to the width: (467 + 12) / 100 gives 4 per row, so a fifth starts a new
    // row 77.2 lower.
    const std::size_t per_row = budget(width + 12, 100);
    if (!s.paragraphs.empty()) y += 6;
    float row = y;
    for (std::size_t j = 0; j < s.swatches.size(); ++j) {
      const std::size_t column = j % per_row;
      if (j > 0 && column == 0) row += 77.2f;
      const float x = 100.0f * static_cast<float>(column);
      const auto& [caption, fill] = s.swatches[j];
      out.draws.push_back(Draw{Draw::Rect{fill, x, row, 88, 46}});
      out.draws.push_back(text_draw(caption, std::nullopt, DocTextStyle::caption(), x, row + 61.02f));
    }
    // 65.2 covers the rectangle and its caption, without the 12 that part one row from the next.
    end = row + 65.2f;
  }
  out.height = end + 16;
  return out;
}

// The width is unused, as specimen lines are not wrapped. Baseline and step scale with the size of
// the line, so 22 points advance 31.9 and 13 points 18.85.
DocLayout lay_out(const DocBlock::Specimen& s, float) {
  DocLayout out;
  out.draws.push_back(text_draw(unicode::to_upper_full(s.family), std::nullopt, DocTextStyle::label(), 0, 9.02f));
  float y = 20.2f;
  for (const auto& [style, text] : s.lines) {
    out.draws.push_back(text_draw(text, s.family, style, 0, y + 0.82f * style.size));
    y += 1.45f * style.size;
  }
  out.height = y + 16;
  return out;
}

// `section` must still be the one in force at the end of this page, so the caller updates it after
// this call, not before.
void finish_page(std::vector<std::string>& pages, std::string& page, std::string_view title,
                 const std::optional<std::string>& section, std::uint32_t first_page) {
  std::string footer(title);
  if (section) {
    footer += "  \u00b7  ";
    footer += *section;
  }
  doc_text_in(page, DocTextStyle::caption(), std::nullopt, footer, kLeft, kFooterBaseline);
  // Taken before the push, so the first page gets first_page itself; the 64-bit sum cannot wrap
  // when first_page is near its maximum.
  const std::uint64_t number = static_cast<std::uint64_t>(first_page) + pages.size();
  doc_text_in(page, DocTextStyle::caption(), std::nullopt, std::to_string(number), kPageNumberX, kFooterBaseline);
  page += "</svg>";
  pages.push_back(std::move(page));
  // A moved-from string has unspecified content; clearing it lets the next page start empty.
  page.clear();
}

}  // namespace

DocTextStyle DocTextStyle::heading() { return {"#0A0A0A", 22, -0.44f, 600}; }
DocTextStyle DocTextStyle::label() { return {"#787880", 11, 0.66f, 600}; }
DocTextStyle DocTextStyle::paragraph() { return {"#0A0A0A", 13, 0, 400}; }
DocTextStyle DocTextStyle::caption() { return {"#787880", 11, 0, 400}; }
DocTextStyle DocTextStyle::cover_title() { return {"#0A0A0A", 40, -0.8f, 600}; }
DocTextStyle DocTextStyle::specimen_sample() { return {"#0A0A0A", 22, -0.44f, 400}; }
DocTextStyle DocTextStyle::specimen_alphabet() { return {"#0A0A0A", 13, 0, 400}; }

std::vector<std::pair<DocTextStyle, std::string>> specimen_lines(std::string_view sample) {
  return {{DocTextStyle::specimen_sample(), std::string(sample)},
          {DocTextStyle::specimen_alphabet(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
          {DocTextStyle::specimen_alphabet(), "abcdefghijklmnopqrstuvwxyz 0123456789"}};
}

// Overload resolution picks the lay_out of the held alternative, so a new block kind without an
// overload fails to compile.
DocLayout doc_lay_out(const DocBlock& block, float width) {
  return std::visit([&](const auto& b) { return lay_out(b, width); }, block.value);
}

void doc_open_svg(std::string& page) {
  page += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 ";
  f_into(page, 595);
  page += ' ';
  f_into(page, 842);
  page += "\" width=\"";
  f_into(page, 595);
  page += "\" height=\"";
  f_into(page, 842);
  page += "\"><rect width=\"";
  f_into(page, 595);
  page += "\" height=\"";
  f_into(page, 842);
  page += "\" fill=\"#ffffff\"/>";
}

// Text and family are escaped here, so callers pass them raw; escaping earlier would do it twice.
// Without a family the attribute is left out and the font is the renderer's choice.
void doc_text_in(std::string& page, const DocTextStyle& style, const std::optional<std::string>& family,
                 std::string_view text, float x, float y) {
  page += "<text x=\"";
  f_into(page, x);
  page += "\" y=\"";
  f_into(page, y);
  page += "\" font-size=\"";
  f_into(page, style.size);
  page += "\" font-weight=\"";
  page += std::to_string(style.weight);
  page += "\" fill=\"";
  page += style.color;
  page += '"';
  if (style.letter_spacing != 0) {
    page += " letter-spacing=\"";
    f_into(page, style.letter_spacing);
    page += '"';
  }
  if (family) {
    page += " font-family=\"";
    esc_into(page, *family);
    page += '"';
  }
  page += '>';
  esc_into(page, text);
  page += "</text>";
}

std::string document_cover_svg(std::string_view title, std::string_view eyebrow, std::string_view footer,
                               const std::filesystem::path* logo) {
  std::string out;
  doc_open_svg(out);
  // image_href wants a name and a folder, so the path is split. When a check fails or no href
  // comes back, the cover is written without a logo.
  if (logo && logo->has_parent_path() && logo->has_filename()) {
    const std::filesystem::path folder = logo->parent_path();
    const std::string name = logo->filename().native();
    if (text::is_valid_utf8(name)) {
      if (const auto href = image_href(name, &folder, true)) {
        out += "<image href=\"";
        out += *href;
        out += "\" x=\"";
        f_into(out, kLeft);
        out += "\" y=\"";
        f_into(out, kTop);
        out += "\" width=\"128\" height=\"128\" preserveAspectRatio=\"xMinYMin meet\"/>";
      }
    }
  }
  const std::vector<std::string> lines = wrap_text(title, 22, 24);
  // The title is anchored at its bottom: one line gives top 477.24 and two give 432.44, and both
  // put the last baseline at 510.04. From six lines on, the floor of 256 holds and the title grows
  // downwards, which keeps the eyebrow, 22 above it, clear of the logo ending at 76 + 128 = 204.
  const float top = std::max(522.04f - 44.8f * static_cast<float>(lines.size()), 256.0f);
  if (!blank(eyebrow)) {
    doc_text_in(out, DocTextStyle::label(), std::nullopt, unicode::to_upper_full(eyebrow), kLeft, top - 22);
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    doc_text_in(out, DocTextStyle::cover_title(), std::nullopt, lines[k], kLeft,
                top + 44.8f * static_cast<float>(k) + 32.8f);
  }
  if (!blank(footer)) doc_text_in(out, DocTextStyle::caption(), std::nullopt, footer, kLeft, kFooterBaseline);
  out += "</svg>";
  return out;
}

std::vector<std::string> document_pages_svg(std::span<const DocBlock> blocks, std::string_view title,
                                            std::uint32_t first_page) {
  std::vector<DocLayout> layouts;
  layouts.reserve(blocks.size());
  // All blocks are laid out before paging, because whether a heading fits depends on the height of
  // the block after it.
  for (const DocBlock& b : blocks) layouts.push_back(doc_lay_out(b, kContentWidth));
  std::vector<std::string> pages;
  if (blocks.empty()) return pages;

  std::string page;
  float y = kTop;
  std::optional<std::string> section;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* heading = std::get_if<DocBlock::Heading>(&blocks[i].value);
    float needed = layouts[i].height;
    // A heading asks for room for the next block too. At y = 650 a heading of 70.4 would fit
    // alone, but with a block of 60 it reaches 780.4, past 752, and moves to a new page.
    if (heading && i + 1 < blocks.size()) needed += layouts[i + 1].height;
    bool fresh = i == 0;
    // The first block never breaks, since no page is open yet. A block taller than the frame is
    // still placed whole on its new page.
    if (i > 0 && y + needed > kBottom) {
      finish_page(pages, page, title, section, first_page);
      y = kTop;
      fresh = true;
    }
    // Set after the break, so the page just closed keeps the earlier heading in its footer.
    if (heading) section = heading->text;
    if (fresh) doc_open_svg(page);
    for (const Draw& d : layouts[i].draws) {
      if (const auto* t = std::get_if<Draw::Text>(&d.value)) {
        doc_text_in(page, t->style, t->family, t->text, t->x + kLeft, y + t->y);
      } else {
        const auto& r = std::get<Draw::Rect>(d.value);
        page += "<rect x=\"";
        f_into(page, r.x + kLeft);
        page += "\" y=\"";
        f_into(page, y + r.y);
        page += "\" width=\"";
        f_into(page, r.w);
        page += "\" height=\"";
        f_into(page, r.h);
        page += "\" rx=\"4\" fill=\"";
        esc_into(page, r.fill);
        page += "\" stroke=\"#a1a1aa\" stroke-width=\"0.5\"/>";
      }
    }
    y += layouts[i].height;
  }
  // The loop closes a page only when a further block overflows it, so the last page is still open
  // here.
  finish_page(pages, page, title, section, first_page);
  return pages;
}

}  // namespace zorv::board_render
