#pragma once
// zorv::subagents board events: what the open board learns of agent writes ("board-item-upsert"
// with the changed items, "board-synced" with the project alone), the settlement of items an
// agent's tool call created (claimed for the agent, moved into its region when they landed
// outside, its claim frame fitted around them), the expansion of created ids to whole groups,
// the short board snapshot a worker's task text carries, and the note requirement each board
// agent is held to.
//
// Locks: the events open an account write for the caller's generation before the board is read
// and end it after the send, so an account transition waits for one in flight and one that has
// begun suppresses it. The settlement holds board::board_write_lock() over its board loads, its
// save and the frame fit, and takes the registry's mutexes inside it (never the other way round).
// The rest is pure or reads the board without a lock. Any thread; nothing here throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "core/error.hpp"
#include "subagents/claim_registry.hpp"
#include "subagents/geometry.hpp"
#include "subagents/note_requirement.hpp"
#include "subagents/run_state.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::subagents {

inline constexpr std::string_view kBoardItemUpsertEvent = "board-item-upsert";
inline constexpr std::string_view kBoardSyncedEvent = "board-synced";
inline constexpr std::size_t kSnapshotItems = 80;
inline constexpr std::size_t kSnapshotChars = 3000;

// Sends {items, projectId, updatedAt, version} with the board's items whose id is listed (board
// order, each once) when there is at least one; nothing when the write is refused, the board does
// not load or no listed id is on it.
void emit_board_item_upsert(const shell::AppHandle& app, std::string_view project_id,
                            const std::vector<std::string>& item_ids, std::uint64_t generation);
// Sends {projectId} unless the account write is refused.
void emit_board_synced(const shell::AppHandle& app, std::string_view project_id,
                       std::uint64_t generation);

// The listed items that are on the board, the other members of their groups and the items whose
// id is one of those groups (a group's frame); unique, in ascending byte order.
std::vector<std::string> ids_in_created_groups(const std::vector<board::BoardItem>& items,
                                               const std::vector<std::string>& ids);
// The positions in `items` of the items whose id is listed, in board order.
std::vector<std::size_t> created_positions(const std::vector<board::BoardItem>& items,
                                           const std::vector<std::string>& ids);
// Moves the created items with their groups as one unit to the home's grid origin (a 20-unit
// margin left, 52 above for the frame's title, on a 20-unit grid), scaled down to fit inside
// it, never up; no side below 24. 32-bit float arithmetic throughout. Answers whether any item
// was moved.
bool relocate_created_into_region(std::vector<board::BoardItem>& items,
                                  const std::vector<std::string>& created, const Region& home);

// Claims the created items (with their groups) for the calling agent's home (its own region,
// else the session's largest one; no region at all: nothing happens), moves them into it first
// when any lies outside, and fits the home owner's claim frame. An id another agent owns stays
// its. Errors: the board store's error of the relocation's load or save (nothing claimed then)
// and the frame fit's error.
[[nodiscard]] std::expected<void, AppError> settle_send_to_board_pins(
    std::string_view project_id, ClaimRegistry& registry, std::string_view agent,
    const std::vector<std::string>& created);

// The first 80 items as compact [{"h","id","kind","w","x","y"}, ...], cut to 3000 characters
// with "…"; "[]" when the board does not load.
std::string worker_board_snapshot(std::string_view project_id);

// Agent id -> the session requirement's baseline with the agent's created ids, for each state
// of a board role; empty without a session requirement. A later state of one id replaces an
// earlier one.
std::map<std::string, BoardNoteRequirement> board_note_requirements(
    const std::optional<BoardNoteRequirement>& requirement,
    const std::vector<AgentRunState>& states);

}  // namespace zorv::subagents
