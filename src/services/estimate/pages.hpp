#pragma once
// zorv::estimate pages: an Estimate laid out as SVG pages of a fixed paper size in PDF points: a
// first-page header (document word, title, meta rows, client and sender blocks), a line-item
// table that continues over pages under "ESTIMATE CONTINUED", a totals block that never splits
// (on a page of its own when it does not fit under the last row) and a footer on every page.
// Text is budgeted by characters (board_render::wrap_text), never measured; every text passes
// board_render::esc. Pure string building; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::estimate {

struct Estimate;

enum class PageSize { A4, Letter };

struct Page {
  std::string svg;
  float width = 0;  // points
  float height = 0;
};

// Nothing or "a4" (ASCII case ignored) is A4; "letter", "us-letter" and "us_letter" are Letter.
// Anything else throws AppError::Client 400 "\"<lower-cased>\" is not a page size - pass \"a4\"
// (default) or \"letter\".".
PageSize page_size(std::optional<std::string_view> text);

// The paper's width and height in points.
std::pair<float, float> page_points(PageSize size);

// The pages in order. Never fails.
std::vector<Page> render_pages(const Estimate& estimate, PageSize size);

// The drawing steps, each appending SVG elements to a page's text.
float draw_first_header(std::string& page, const Estimate& estimate, float width);
void draw_totals(std::string& page, const Estimate& estimate, float label_x, float value_x, float width, float top);
void draw_footer(std::string& page, std::size_t number, std::size_t count, float width, float height);
std::vector<std::string> footer_lines(std::size_t wrap_width);
void text(std::string& page, std::string_view colour, std::uint16_t weight, std::string_view s, float x, float y,
          float size);
void text_end(std::string& page, std::string_view colour, std::uint16_t weight, std::string_view s, float x, float y,
              float size);
void rule(std::string& page, std::string_view colour, float x1, float x2, float y, float stroke_width);

}  // namespace zorv::estimate
