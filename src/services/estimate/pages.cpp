/*
 * Draws an Estimate as finished SVG page strings. The renderer first measures: it draws the first
 * header into a throwaway string to learn its height, assigns item rows to pages and decides
 * whether the totals need a page of their own. Only then does it draw, because each footer prints
 * the total page count. Both passes share the same header, row and notes helpers, so a layout
 * change made in one pass alone would let rows or totals run into the footer. Nothing is kept
 * between calls.
 */
#include "estimate/pages.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "board_render/markup.hpp"
#include "board_render/text_slides.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "estimate/estimate.hpp"

namespace zorv::estimate {

namespace {

constexpr std::string_view kInk = "#0a0a0a";
constexpr std::string_view kMuted = "#52525b";
constexpr std::string_view kHairline = "#d4d4d8";
constexpr std::string_view kPaper = "#ffffff";
constexpr float kLeft = 48;
// Contact lines wrap at 55 characters, about 229 points at size 8 from x 48, so they end near 277
// and stay clear of this column.
constexpr float kFromX = 308;
constexpr float kContinuedLabels = 88;
constexpr std::size_t kDescriptionLines = 3;
constexpr std::size_t kNotesLines = 6;
constexpr std::size_t kFooterSentenceLines = 3;
constexpr std::string_view kFooterFigures =
    "Figures on this document were supplied with the request. Zorv does not track rates, hours or spend, and did "
    "not calculate them from any record.";
constexpr std::string_view kFooterNotInvoice =
    "This is an estimate, not an invoice: Zorv keeps no ledger, no numbering sequence and no payment state.";

// Turns the points left after `reserved` into a character budget, with per_char being 0.52 of the
// font size (9.5 gives 4.94). The minimum of 8 is applied before the cast, since converting a
// negative double to size_t is undefined.
std::size_t wrap_width(float width, float reserved, double per_char) {
  return static_cast<std::size_t>(std::max(8.0, std::floor((static_cast<double>(width) - reserved) / per_char)));
}

// Reserves the left margin, the numeric columns and a 50-point gap for quantities, which end at w
// - 233. On A4, (595 - 331) / 4.94 gives 53 characters.
std::size_t description_width(float w) { return wrap_width(w, 331, 4.94); }
// Reserves both 48-point margins plus 60 points for the page number that shares the first footer
// line.
std::size_t footer_width(float w) { return wrap_width(w, 156, 3.64); }
std::size_t notes_width(float w) { return wrap_width(w, 96, 4.16); }

// Leaves the svg element open; the caller appends the closing tag after its last element.
void open_page(std::string& page, float w, float h) {
  const std::string ws = board_render::f(w), hs = board_render::f(h);
  fmt::format_to(std::back_inserter(page),
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {1}\" width=\"{0}\" height=\"{1}\">"
                 "<rect width=\"{0}\" height=\"{1}\" fill=\"{2}\"/>",
                 ws, hs, kPaper);
}

// Only `s` is escaped. The colour goes into the attribute as it is, so pass constants, not request
// text. With `end` set, x is the right edge of the text, which is how the figures line up in their
// columns.
void text_element(std::string& page, std::string_view colour, std::uint16_t weight, std::string_view s, float x,
                  float y, float size, bool end) {
  fmt::format_to(std::back_inserter(page), "<text x=\"{:.2f}\" y=\"{:.2f}\" font-size=\"{}\" fill=\"{}\"", x, y,
                 board_render::f(size), colour);
  if (weight != 400) fmt::format_to(std::back_inserter(page), " font-weight=\"{}\"", weight);
  if (end) page += " text-anchor=\"end\"";
  page += '>';
  board_render::esc_into(page, s);
  page += "</text>";
}

std::vector<std::string> description_lines(const LineItem& item, float w) {
  return board_render::wrap_text(item.description, description_width(w), kDescriptionLines);
}

// Twelve points per description line plus 8 of padding, counting an empty description as one line:
// 20 for one line, 44 for three. Measuring and drawing both advance by this value.
float row_height(const LineItem& item, float w) {
  return static_cast<float>(std::max<std::size_t>(1, description_lines(item, w).size()) * 12 + 8);
}

std::vector<std::string> notes_lines(const Estimate& e, float w) {
  return e.notes ? board_render::wrap_text(*e.notes, notes_width(w), kNotesLines) : std::vector<std::string>{};
}

void column_header(std::string& page, float w, float h) {
  text(page, kMuted, 600, "DESCRIPTION", kLeft, h, 7);
  text_end(page, kMuted, 600, "QTY", w - 233, h, 7);
  text(page, kMuted, 600, "UNIT", w - 223, h, 7);
  text_end(page, kMuted, 600, "UNIT PRICE", w - 140, h, 7);
  text_end(page, kMuted, 600, "TOTAL", w - 48, h, 7);
  rule(page, kInk, kLeft, w - 48, h + 6, 0.9f);
}

void continued(std::string& page) { text(page, kMuted, 600, "ESTIMATE CONTINUED", kLeft, 60, 7); }

}  // namespace

PageSize page_size(std::optional<std::string_view> value) {
  if (!value) return PageSize::A4;
  // Name lookup before `::` ignores functions, so this finds the text namespace despite the `text`
  // drawing function declared in this one.
  const std::string lower = text::to_ascii_lowercase(*value);
  if (lower == "a4") return PageSize::A4;
  if (lower == "letter" || lower == "us-letter" || lower == "us_letter") return PageSize::Letter;
  throw AppError::client(400, fmt::format("\"{}\" is not a page size - pass \"a4\" (default) or \"letter\".", lower));
}

std::pair<float, float> page_points(PageSize size) {
  return size == PageSize::Letter ? std::pair{612.0f, 792.0f} : std::pair{595.0f, 842.0f};
}

void text(std::string& page, std::string_view colour, std::uint16_t weight, std::string_view s, float x, float y,
          float size) {
  text_element(page, colour, weight, s, x, y, size, false);
}

void text_end(std::string& page, std::string_view colour, std::uint16_t weight, std::string_view s, float x, float y,
              float size) {
  text_element(page, colour, weight, s, x, y, size, true);
}

void rule(std::string& page, std::string_view colour, float x1, float x2, float y, float stroke_width) {
  fmt::format_to(std::back_inserter(page),
                 "<line x1=\"{:.2f}\" y1=\"{:.2f}\" x2=\"{:.2f}\" y2=\"{:.2f}\" stroke=\"{}\" stroke-width=\"{}\"/>", x1,
                 y, x2, y, colour, board_render::f(stroke_width));
}

// Each sentence is wrapped on its own, so the second starts on a new line. The result depends on
// the width alone, which gives every page of a document the same footer height.
std::vector<std::string> footer_lines(std::size_t width) {
  std::vector<std::string> lines = board_render::wrap_text(kFooterFigures, width, kFooterSentenceLines);
  for (std::string& line : board_render::wrap_text(kFooterNotInvoice, width, kFooterSentenceLines)) {
    lines.push_back(std::move(line));
  }
  return lines;
}

// Returns the baseline for the column labels, 22 points below the longer of the client and sender
// blocks. The two blocks start level, under whichever of title and meta rows reaches lower: one
// title line gives 100, three meta rows 97.5, so they start at 122.
float draw_first_header(std::string& page, const Estimate& e, float w) {
  text(page, kInk, 700, "ESTIMATE", kLeft, 68, 22);
  const auto title = board_render::wrap_text(e.title, 45, 2);
  for (std::size_t i = 0; i < title.size(); ++i) text(page, kMuted, 500, title[i], kLeft, 86 + 14.0f * i, 11);
  const float t = 86 + 14.0f * title.size();

  // Holds views into the estimate's own strings, which outlive this function. Absent rows leave no
  // gap, because y follows the index in this list.
  std::vector<std::pair<std::string_view, std::string_view>> meta;
  if (e.reference) meta.emplace_back("Reference", *e.reference);
  meta.emplace_back("Prepared", e.issue_date);
  if (e.valid_until) meta.emplace_back("Valid until", *e.valid_until);
  for (std::size_t j = 0; j < meta.size(); ++j) {
    const float y = 60 + 12.5f * j;
    text_end(page, kMuted, 400, meta[j].first, w - 148, y, 8);
    text_end(page, kInk, 500, meta[j].second, w - 48, y, 8);
  }
  const float m = 60 + 12.5f * meta.size();

  const float f = std::max(t, m) + 22;
  text(page, kMuted, 600, "FOR", kLeft, f, 7);
  text(page, kInk, 700, e.client_name, kLeft, f + 13, 11);
  float c = f + 26;
  for (const std::string& line : e.contact_lines) {
    for (const std::string& wrapped : board_render::wrap_text(line, 55, 2)) {
      text(page, kMuted, 400, wrapped, kLeft, c, 8);
      c += 10.5f;
    }
  }
  float s = f;
  if (!e.from_lines.empty()) {
    text(page, kMuted, 600, "FROM", kFromX, f, 7);
    float y = f + 13;
    for (std::size_t k = 0; k < e.from_lines.size(); ++k) {
      const bool first = k == 0;
      const float size = first ? 11 : 8;
      // The same 0.52 ratio over 230 points: 40 characters for the first line at size 11, 55 for
      // the others at size 8.
      const std::size_t width = std::max<std::size_t>(8, static_cast<std::size_t>(std::floor(230.0 / (size * 0.52))));
      for (const std::string& wrapped : board_render::wrap_text(e.from_lines[k], width, 2)) {
        text(page, first ? kInk : kMuted, first ? 700 : 400, wrapped, kFromX, y, size);
        y += first ? 13 : 10.5f;
      }
    }
    s = y;
  }
  return std::max(c, s) + 22;
}

// The vertical steps here must agree with totals_height in render_pages. Without tax or notes the
// last baseline is top + 31, within the 54 points reserved; with n notes lines it is top + 64 +
// 11n, within 78 + 11n.
void draw_totals(std::string& page, const Estimate& e, float label_x, float value_x, float w, float top) {
  float y = top + 14;
  text_end(page, kMuted, 400, "Subtotal", label_x, y, 9.5f);
  text_end(page, kInk, 400, e.amount(e.subtotal), value_x, y, 9.5f);
  y += 15;
  if (e.tax_label) {
    text_end(page, kMuted, 400, *e.tax_label, label_x, y, 9.5f);
    text_end(page, kInk, 400, e.amount(e.tax), value_x, y, 9.5f);
    y += 15;
  }
  rule(page, kInk, label_x - 60, value_x, y - 10, 0.9f);
  text_end(page, kInk, 700, "Total", label_x, y + 2, 11);
  text_end(page, kInk, 700, e.amount(e.total), value_x, y + 2, 11);
  if (e.notes) {
    text(page, kMuted, 600, "NOTES", kLeft, y + 34, 7);
    const auto lines = notes_lines(e, w);
    for (std::size_t k = 0; k < lines.size(); ++k) text(page, kMuted, 400, lines[k], kLeft, y + 46 + 11.0f * k, 8);
  }
}

void draw_footer(std::string& page, std::size_t number, std::size_t count, float w, float h) {
  const auto lines = footer_lines(footer_width(w));
  // The same footer height as in render_pages, where `bottom` lies 20 points above this baseline.
  // With three lines on A4, g is 757.5, the hairline 747.5 and the row limit 737.5.
  const float g = h - 48 - (static_cast<float>(lines.size()) * 9.5f + 20) + 12;
  rule(page, kHairline, kLeft, w - 48, g - 10, 0.6f);
  for (std::size_t k = 0; k < lines.size(); ++k) text(page, kMuted, 400, lines[k], kLeft, g + 9.5f * k, 7);
  text_end(page, kMuted, 400, fmt::format("Page {} of {}", number, count), w - 48, g, 7);
}

std::vector<Page> render_pages(const Estimate& e, PageSize size) {
  const auto [w, h] = page_points(size);
  const float bottom = h - 48 - (static_cast<float>(footer_lines(footer_width(w)).size()) * 9.5f + 20) - 8;

  // Measure: which items go on which page.
  std::string scratch;
  // The added 14 is the gap from the label baseline to the first row, repeated for continued pages
  // and in the drawing loop; all three must match.
  float cursor = draw_first_header(scratch, e, w) + 14;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t first = 0;
  for (std::size_t k = 0; k < e.items.size(); ++k) {
    const float height = row_height(e.items[k], w);
    // A page takes its first row even when that row is too tall. Without the k > first test, such
    // a row would produce an empty range.
    if (k > first && cursor + height > bottom) {
      ranges.emplace_back(first, k);
      first = k;
      cursor = kContinuedLabels + 14;
    }
    cursor += height;
  }
  // Closes the last page. An estimate without items gets the range 0 to 0, so it still yields one
  // page with header and footer.
  ranges.emplace_back(first, e.items.size());
  float totals_height = e.tax_label ? 69 : 54;
  if (e.notes) totals_height += 11.0f * notes_lines(e, w).size() + 24;
  // The cursor now stands below the last row of the last page, exactly where the drawing loop will
  // place the totals.
  const bool extra = cursor + totals_height > bottom;
  const std::size_t count = ranges.size() + (extra ? 1 : 0);

  std::vector<Page> pages;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    Page page{{}, w, h};
    // Refers into `page`, so all drawing must be finished before the page is moved into the
    // vector.
    std::string& svg = page.svg;
    open_page(svg, w, h);
    float labels = kContinuedLabels;
    if (i == 0) {
      labels = draw_first_header(svg, e, w);
    } else {
      continued(svg);
    }
    column_header(svg, w, labels);
    float y = labels + 14;
    for (std::size_t k = ranges[i].first; k < ranges[i].second; ++k) {
      const LineItem& item = e.items[k];
      const float b = y + 12;
      const auto lines = description_lines(item, w);
      for (std::size_t j = 0; j < lines.size(); ++j) text(svg, kInk, 400, lines[j], kLeft, b + 12.0f * j, 9.5f);
      text_end(svg, kInk, 400, item.quantity, w - 233, b, 9.5f);
      if (item.unit) text(svg, kMuted, 400, *item.unit, w - 223, b, 9.5f);
      // Row figures carry no currency code; the totals print it through e.amount.
      text_end(svg, kInk, 400, format_amount(item.unit_price, e.places), w - 140, b, 9.5f);
      text_end(svg, kInk, 500, format_amount(item.total, e.places), w - 48, b, 9.5f);
      // y is the top of the next row from here on, so the hairline falls 4 points inside the
      // bottom of the row just drawn.
      y += row_height(item, w);
      rule(svg, kHairline, kLeft, w - 48, y - 4, 0.5f);
    }
    if (i + 1 == ranges.size() && !extra) draw_totals(svg, e, w - 140, w - 48, w, y);
    draw_footer(svg, i + 1, count, w, h);
    svg += "</svg>";
    pages.push_back(std::move(page));
  }
  if (extra) {
    Page page{{}, w, h};
    open_page(page.svg, w, h);
    continued(page.svg);
    // This page has no column header, so the totals start at the height where the labels would
    // have been.
    draw_totals(page.svg, e, w - 140, w - 48, w, kContinuedLabels);
    draw_footer(page.svg, count, count, w, h);
    page.svg += "</svg>";
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace zorv::estimate
