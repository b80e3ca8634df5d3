#pragma once
// zorv::registry asset renaming: gives an image of a project a new name (keeping its extension,
// never overwriting another file).
//
// rename_asset renames an asset file and carries along everything that names it: its rating,
// versions entry, tag sidecar, RAW preview, user-tag assignments, the board's photo items that
// show it and the project cover. The board lock and the registry ownership lock are taken one
// after the other, never together. An asset file that does not exist is Client 404
// "Asset {} not found" and nothing is changed.
//
// rename_board_photo renames through one board item: a photo item's file gets the new name and
// the item points at it; a note item's text becomes the new name. Nothing else follows: ratings,
// tags, versions, the cover and other items showing the same file keep the old name. The file
// is moved under the board write lock, and the board is saved only when the move succeeded.
//
// The move and the board save of rename_board_photo are paired through an intent file in the
// project folder, so that a crash between them is settled at the next start
// (repair_board_photo_renames): the board's item always names an existing file.
//
// Both run inside an account-boundary write of their own; rename_asset is not journaled: a
// failure after the file moved leaves the earlier steps done. Any thread; failures throw
// AppError.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::registry {

// Answers the final file name.
std::string rename_asset(std::string_view project_id, std::string_view filename,
                         std::string_view new_name);

// Refuses Client 404 "Board item not found" for an item id no board item has; for a note item a
// new name over the note cap (Client 400 "newName exceeds the 20000-byte cap."), for a photo item
// one whose file name (the extension kept) is over the file-name rule (Client 400 "newName is too
// long: at most 255 bytes") or that is not one path segment. A photo whose file is missing is pointed at the new name without moving
// anything.
void rename_board_photo(std::string_view project_id, std::string_view item_id,
                        std::string_view new_name);

// Start-up, before any command: settles every board photo rename a crash cut short (the file
// keeps the name the board's item shows). Answers how many were settled.
std::uint32_t repair_board_photo_renames();
// The same for the projects whose renames are marked (registry/internal/repair_marks.hpp): one
// listing of the marks instead of a look into every project, after one full pass on a data root
// that predates the marks.
std::uint32_t repair_marked_board_photo_renames();

}  // namespace zorv::registry
