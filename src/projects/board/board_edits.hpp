#pragma once
// zorv::board edits: the single edits of a project's board that the board commands and the
// agent's board tools call: wiring workflow nodes under the graph rules, note items and notes on
// items, review statuses, deleting and replacing items one at a time or in batches, the delete
// that happens only while the item is still exactly what the caller saw, the clean-up of photo
// items whose files are gone, the recognition of leftover design-session claim frames, and the
// image files behind a selection.
//
// Every writing edit reads with load_board and writes with save_board (board.hpp), so a write by
// someone else in between fails it with Client 409 kStaleSave and nothing of it is written;
// delete_board_item_if_fingerprint instead does its whole read-check-write under the account
// write and write_lock(). Refusals are AppError Client with the texts below; every refusal leaves
// board.json untouched. Any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "core/text_caps.hpp"

namespace zorv::board {

using BoardEdge = types::BoardEdge;

// The longest note text, in bytes: the cap of every text a person writes (text_caps), which the
// board store also holds every item's text and notes to (save_board).
inline constexpr std::size_t kNoteTextCap = text_caps::kWrittenTextBytes;
// Refuses a text longer than `cap` bytes: Client 400 "{argument} exceeds the {cap}-byte cap.".
using text_caps::check_text_cap;

// Refusals, in the order they are checked: "A node can't feed itself", "Both edge endpoints must
// exist on the board", "Edges only connect workflow nodes" (both ends kind "node" with node
// data), "That connection already exists", "That input already has a connection", "That
// connection would create a cycle". The edge is appended as given. Answers the saved board.
Board add_board_edge(std::string_view project_id, const BoardEdge& edge);
// True when `target` is reached from `start` along the edges (a start equal to the target is).
bool edges_reachable(const std::vector<BoardEdge>& edges, std::string_view start,
                     std::string_view target);
// Removes every edge with that id (none is no error) and saves.
Board delete_board_edge(std::string_view project_id, std::string_view edge_id);

// A new note item at (50, 50), 180 by 100, with the text as given (not stored anywhere). Refuses
// a text over kNoteTextCap bytes.
BoardItem add_board_note(std::string_view text);
// Appends a note by the current user to the first item with that id. Refusals: Client 400 "Note
// text cannot be empty" (after trimming), a text over kNoteTextCap bytes, Client 404 "Board item
// {} not found".
Board add_item_note(std::string_view project_id, std::string_view item_id, std::string_view text);
// Removes the notes with that id from the first item with that id (none is no error); saves.
Board delete_item_note(std::string_view project_id, std::string_view item_id,
                       std::string_view note_id);

// Sets the status of the listed items ("approved", "maybe", "denied" or "review", compared
// exactly; any other value and none clear it) and saves, also when nothing matched.
Board set_items_status(std::string_view project_id, const std::vector<std::string>& item_ids,
                       std::optional<std::string> status);

// Remove the items and every edge into or out of them, then save. Groups stay as they are.
void delete_board_item(std::string_view project_id, std::string_view item_id);
void batch_delete_items(std::string_view project_id, const std::vector<std::string>& item_ids);
// Validate (every item first, before anything is applied), then replace the first item with the
// same id as a whole or append; one save, also for an empty list, which holds the items' ids,
// texts and models to the caps of save_board (the note commands' cap and text).
void update_board_item(std::string_view project_id, const BoardItem& item);
void batch_update_items(std::string_view project_id, const std::vector<BoardItem>& items);

// The fingerprint of an item: json::hash_args of its JSON value (the 32 hex digits that
// creation_undo_fingerprint_cmd answers for a board item).
std::string item_fingerprint(const BoardItem& item);
// Deletes the item (and its edges) only when its fingerprint equals `expected` exactly; answers
// whether it did. A missing or changed item is false and writes nothing.
bool delete_board_item_if_fingerprint(std::string_view project_id, std::string_view item_id,
                                      std::string_view expected);

// Whether a file of the project's "images" folder is still to come from sync (it has a
// hydration marker). The project store answers it; board sits below it.
using PendingMedia = std::function<bool(std::string_view file_name)>;
// Claims the project's media from the cache first (media_claim), then removes every photo item
// without `src` or whose file is neither in "images" nor pending; other kinds and edges stay.
// Saves only when something was removed; answers how many items were.
std::uint32_t cleanup_dangling_refs(std::string_view project_id, const PendingMedia& pending);

// A placeholder frame a design session left behind: kind "frame" (ASCII case-insensitive), no
// or an empty `src`, no notes, and an id beginning "ds-" or no text (absent or white space) and
// a size within less than 1 unit of 560 by 360.
bool is_stale_claim_frame(const BoardItem& item);

// The full paths (lossy UTF-8) of the files in "images" of the "node" and "photo" items listed,
// in board order, each item once; missing files add nothing.
std::vector<std::string> get_selected_references(std::string_view project_id,
                                                 const std::vector<std::string>& item_ids);

}  // namespace zorv::board
