#pragma once
// zorv::board: the small board document that the project store reads and writes until the
// full board subsystem takes its place. A project's board is "board.json" in the project folder:
// {"items": [{"id", "kind", "src", "status", "client_pick", "text", "version_group_id",
// "version_no", "x", "y", "w", "h"}, ...]}, items in board order. The position and size are
// read as 0 when absent or not a number in a 32-bit float's range, and always written.
//
// load_board never writes; a missing file is an empty board, a present file that cannot be read
// or parsed is an error (so that no caller rewrites it as empty). save_board and mutate_board
// replace the file atomically; mutate_board and load_board serialise on one process-wide board
// write lock, so a read-change-write loses no concurrent change. Any thread may call these.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorv::board {

struct BoardItem {
  std::string id;
  std::string kind;                     // "photo", "note", ...
  std::optional<std::string> src{};     // the image file name a photo item shows
  std::optional<std::string> status{};
  std::optional<bool> client_pick{};
  std::optional<std::string> text{};              // a note's text
  std::optional<std::string> version_group_id{};  // the version stack of the shown image
  std::optional<std::int64_t> version_no{};
  float x = 0;  // position and size on the board
  float y = 0;
  float w = 0;
  float h = 0;
  bool operator==(const BoardItem&) const = default;
};

struct Board {
  std::vector<BoardItem> items;
  bool operator==(const Board&) const = default;
};

std::filesystem::path board_path(const std::filesystem::path& project_dir);

// Throws AppError (Io for an unreadable file, Json for one that does not parse).
Board load_board(const std::filesystem::path& project_dir);
void save_board(const std::filesystem::path& project_dir, const Board& board);
// Loads, applies `change`, and saves when it answers true; all under the board write lock.
void mutate_board(const std::filesystem::path& project_dir,
                  const std::function<bool(Board&)>& change);

}  // namespace zorv::board
