#pragma once
// zorv::board_render text wrapping and typographic slides: `wrap_text` (word wrapping to a
// character budget with a line limit and an ellipsis), `text_slide_svg` (a title and body on a
// solid background) and `overlay_text_svg` (a transparent layer of headline and body placed at a
// point). Text is budgeted by characters, never measured. Pure, never fail; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::board_render {

// Lines of at most `max_chars` characters (Unicode scalar values) from the text with its white
// space normalised to single spaces; a longer word stands alone, unbroken. When words are
// dropped for the line limit the last line ends in "…". White space alone gives no lines.
std::vector<std::string> wrap_text(std::string_view text, std::size_t max_chars, std::size_t max_lines);

std::string text_slide_svg(std::string_view title, std::string_view body, std::uint32_t width,
                           std::uint32_t height, std::string_view background);

std::string overlay_text_svg(std::string_view title, std::string_view body, std::uint32_t width,
                             std::uint32_t height, float size, float x_position, float y_position,
                             std::string_view style, std::string_view colour);

}  // namespace zorv::board_render
