#pragma once
// zorv::board: a project's board document on disk ("board.json" in the project folder, the full
// Board record pretty-printed) and the bounds check that the board store applies to items before
// it saves or changes them.
//
// load_board never writes; a missing file is the empty board, a present file that cannot be read
// or does not read as a Board is an error (so that no caller rewrites it). save_board and
// mutate_board replace the file atomically and write every field of every record; mutate_board
// and load_board serialise on one process-wide board write lock, so a read-change-write loses no
// concurrent change. Any thread may call these.

#include <expected>
#include <filesystem>
#include <functional>

#include "core/error.hpp"
#include "types/board_records.hpp"

namespace zorv::board {

using Board = types::Board;
using BoardItem = types::BoardItem;

std::filesystem::path board_path(const std::filesystem::path& project_dir);

// Throws AppError (Io for an unreadable file, Json for one that does not read as a Board).
Board load_board(const std::filesystem::path& project_dir);
// Reads the board as load_board does (the same lock, the same errors, every item checked) but
// keeps no item: each goes to `on_item` in board order. Answers the number of items. For readers
// that need a count and a few items of a large board.
std::size_t scan_board(const std::filesystem::path& project_dir,
                       const std::function<void(BoardItem&&)>& on_item);
void save_board(const std::filesystem::path& project_dir, const Board& board);
// Loads, applies `change`, and saves when it answers true; all under the board write lock.
void mutate_board(const std::filesystem::path& project_dir,
                  const std::function<bool(Board&)>& change);

// The checks an item must pass before the board store writes it, in order, stopping at the
// first: the presentation's validation, then w and h at least 10, at most 10000, then x within
// [-50000, 50000] and |y| at most 50000 (bounds included). A non-finite w or h fails as invalid
// dimensions and a non-finite x or y as out of bounds. The failure is AppError::client 400 with
// the message, numbers in their shortest form ("Item a has invalid dimensions: 5x100").
[[nodiscard]] std::expected<void, AppError> validate_item(const BoardItem& item);

}  // namespace zorv::board
