#pragma once
// zorv::board_render::board_to_svg: a board, or the part a render scope covers, as one
// self-contained SVG document: group boxes, edges, then the items by kind in ascending z with
// their review badges. Reads the board and, when embedding, files of the images folder; writes
// nothing. Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "board_render/scope.hpp"
#include "types/board_records.hpp"

namespace zorv::board_render {

struct SvgDocument {
  std::string svg;
  std::size_t selected = 0;  // items the scope covers
  float width = 0;           // canvas size in board units
  float height = 0;
};

// Nothing when the canvas is undefined (empty selection, a viewport without positive size).
// `inline_images` embeds image files as data URIs (within the limits of image_href), else links
// them as "images/<name>"; `background` fills the canvas with "#f4f4f5" first. `index`, when it
// is of this board, makes the cost of a small scope that of what it covers (a page per item of a
// large board); the document is the same with it or without.
std::optional<SvgDocument> board_to_svg(const types::Board& board, const std::filesystem::path* images_folder,
                                        const RenderScope& scope, bool inline_images, bool background,
                                        const BoardIndex* index = nullptr);

}  // namespace zorv::board_render
