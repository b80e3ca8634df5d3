#pragma once
// zorv::board carousel groups: a carousel shown on its project's board as one frame with a photo
// item per slide image, side by side in slide order, rebuilt from the carousel's current slides
// on every call. Item ids come from the carousel and slide ids, so a slide keeps its item id; the
// frame keeps the place and z the user gave it.
//
// Errors (AppError, thrown): the Io error of fsutil::safe_segment for an unsafe project,
// carousel or slide id or file name (uploads queued for earlier slides stay queued), Client 400
// "title exceeds the 240-byte cap." before anything is read, and the errors of
// project_dir_path, load_board and save_board (a write by someone else between the read and
// the save fails it with Client 409 kStaleSave). Any thread.

#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"

namespace zorv::board {

struct CarouselSlide {
  std::string slide_id;
  std::string file_name;  // an image of the project's images folder
};

struct CarouselPlacement {
  std::vector<BoardItem> placed;     // the slide items now on the board, in slide order
  std::vector<std::string> missing;  // slides whose file is not in the images folder
};

// "carousel-" + carousel id: the frame's id and the group id of its slides.
std::string carousel_group_id(std::string_view carousel_id);

// Rebuilds the carousel's group: slides whose files exist become items (their uploads queued),
// the others are reported missing. With no slide placed, an existing group is removed; with
// nothing to remove, the board is not written.
CarouselPlacement sync_carousel_assets_grouped(std::string_view project_id,
                                               std::string_view carousel_id,
                                               std::string_view title,
                                               const std::vector<CarouselSlide>& slides);

}  // namespace zorv::board
