#pragma once
// zorv::board pinned renders: a direction's saved render images pinned to the project's board
// in the frameless group titled "Latest renders" (colour "blue", title size "m"), in a row to
// the right of the renders pinned before. A file already in the group is never pinned again.
//
// Errors (AppError, thrown): those of project_dir_path, load_board and save_board; nothing is
// saved when one of them fails. Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"

namespace zorv::board {

inline constexpr std::string_view kRendersTitle = "Latest renders";

struct RenderImage {
  std::string file_name;
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
};

// Pins the named files of the project's images folder. A name that is not one plain file of
// that folder (a path, "..", a missing file) is skipped: nothing outside the folder is read or
// pinned. Saves only when something was pinned; answers how many were.
std::size_t pin_saved_renders(std::string_view project_id,
                              const std::vector<std::string>& file_names);
// Appends the renders to the "Latest renders" group of `board` (made when missing), skipping
// files already in the group; neither loads nor saves. Answers how many were appended.
std::size_t pin_renders_into_group(Board& board, const std::vector<RenderImage>& renders);

}  // namespace zorv::board
