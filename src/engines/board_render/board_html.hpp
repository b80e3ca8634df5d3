#pragma once
// zorv::board_render::board_to_html: a board, or the part a render scope covers, as one
// standalone HTML page: a fixed-size board of absolutely positioned group and item elements, an
// inline SVG of the edges and an embedded stylesheet. Reads the board and, when embedding, files
// of the images folder; writes nothing. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "board_render/scope.hpp"
#include "types/board_records.hpp"

namespace zorv::board_render {

// The page's stylesheet: thirty rules on one line.
extern const std::string_view kBoardStylesheet;

// Nothing when the canvas is undefined (empty selection, a viewport without positive size).
// `embed_images` embeds image files as data URIs (within the limits of image_href), else links
// them as "images/<name>" relative to the page; `title` is the page title (escaped here).
std::optional<std::string> board_to_html(const types::Board& board, const std::filesystem::path* images_folder,
                                         const RenderScope& scope, bool embed_images, std::string_view title);

// The body of a note that holds a checklist line: one span per line, checklist lines with a
// disabled checkbox.
std::string html_note_text(std::string_view text);

}  // namespace zorv::board_render
