#pragma once
// Boards put in place for tests whose subject reads the board: written as the store writes them
// (pretty JSON in the project's folder, a version above the stored one and the current time),
// past the store's item checks, since many fixtures give their items no size.

#include <filesystem>
#include <fstream>
#include <string_view>

#include "board/board.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "workspace/paths.hpp"

namespace zorv::test {

// Answers the board as written.
inline board::Board put_board(std::string_view project_id, board::Board board) {
  board.version = board::peek_board(project_id).version + 1;
  board.updated_at = timefmt::now_rfc3339();
  const std::filesystem::path dir = workspace::project_dir_path(project_id);
  std::filesystem::create_directories(dir);
  std::ofstream(board::board_path(dir), std::ios::binary | std::ios::trunc)
      << json::to_pretty(board);
  return board;
}

}  // namespace zorv::test
