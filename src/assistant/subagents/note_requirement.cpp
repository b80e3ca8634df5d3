/*
 * Judges whether a board agent has left a direction note by comparing the present text of its
 * items with the texts in baseline. satisfied_on_board gets the items from session_board_items,
 * which takes the session's lease before reading, and puts the candidates through board_note_text.
 * A refused lease or an AppError from the board read ends as false.
 */
#include "subagents/note_requirement.hpp"

#include "core/text.hpp"
#include "design/design_session_registry.hpp"

namespace zorv::subagents {

std::optional<std::string> board_note_text(const board::BoardItem& item) {
  if (!item.text) return std::nullopt;
  const bool note = text::to_ascii_lowercase(item.kind) == "note";
  const bool text_input = item.kind == "node" && item.node && item.node->nodeKind == "input" &&
                          item.node->inputType == "text";
  if (!note && !text_input) return std::nullopt;
  const std::string_view trimmed = text::trim(*item.text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::vector<board::BoardItem>, AppError> session_board_items(
    std::string_view session_id, std::string_view project_id, std::uint64_t generation) {
  auto lease = design::session_origin_lease(session_id, project_id, generation);
  if (!lease) return std::unexpected(std::move(lease.error()));
  try {
    board::Board board = board::peek_board(project_id);
    lease->write.release();
    return std::move(board.items);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

bool BoardNoteRequirement::satisfied_on_board(std::string_view session_id,
                                              std::string_view project_id,
                                              std::uint64_t generation,
                                              const std::set<std::string>& extra) const {
  // Without a baseline an old note cannot be told from a new one, so nothing counts.
  if (!baseline) return false;
  const auto items = session_board_items(session_id, project_id, generation);
  if (!items || items->empty()) return false;
  for (const board::BoardItem& item : *items) {
    if (!ids.contains(item.id) && !extra.contains(item.id)) continue;
    const std::optional<std::string> note = board_note_text(item);
    if (!note) continue;
    // If the baseline holds "Warm" for an item, a note reading " Warm " trims to the same text and
    // does not count; "Warm, soft" does, as does a note whose id the baseline lacks.
    const auto before = baseline->find(item.id);
    if (before == baseline->end() || before->second != *note) return true;
  }
  return false;
}

}  // namespace zorv::subagents
