#pragma once
// zorv::subagents note requirement: what a board agent must leave on the board when the user's
// request asks for a direction note (a new note, or a note whose text changed since the session
// started), and the lease-checked read of a session's board that the check and the session's
// set-up share. Reads take the session's origin lease and no board lock. Any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "core/error.hpp"

namespace zorv::subagents {

struct BoardNoteRequirement {
  // Item id -> note text of every note on the board when the session started; absent when that
  // board could not be read.
  std::optional<std::map<std::string, std::string>> baseline;
  // The items whose notes count (an agent's written items); empty in the session-wide one.
  std::set<std::string> ids;

  // Whether an item among `ids` or `extra` has a note text that the baseline lacks or holds
  // differently. An unreadable board, an empty board or an absent baseline is not satisfied.
  bool satisfied_on_board(std::string_view session_id, std::string_view project_id,
                          std::uint64_t generation, const std::set<std::string>& extra) const;

  bool operator==(const BoardNoteRequirement&) const = default;
};

// The trimmed text of a note item (kind "note" in any letter case) or of a text input node
// (kind exactly "node", nodeKind "input", inputType "text"); none when blank or another item.
std::optional<std::string> board_note_text(const board::BoardItem& item);

// The session's board items, read under its origin lease (released once the board is read).
// Errors: the lease's refusal or the board store's error.
[[nodiscard]] std::expected<std::vector<board::BoardItem>, AppError> session_board_items(
    std::string_view session_id, std::string_view project_id, std::uint64_t generation);

}  // namespace zorv::subagents
