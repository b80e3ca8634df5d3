#pragma once
// zorv::board assets: a project's images as photo items on its board, placed free, in a batch
// below the content, or as the members of a labelled frame group; the regrouping of photos
// already on the board; the copy of the wires between duplicated items.
//
// Every operation throws AppError: the Io error of fsutil::safe_segment for an unsafe project id
// or file name, the errors of project_dir_path / chat_images_dir, an Io error for a file that
// add_existing_asset cannot read, Client 400 "label exceeds the 240-byte cap." for an overlong
// label (before anything is read), and the board store's own errors. The writers read with
// load_board and write with save_board (a write by someone else in between fails with Client 409
// kStaleSave); organize_board instead does its removal and its placement in one mutate_board, so
// a failure of either leaves the board as it was. Uploads go to workspace::queue_upload and stay
// queued whatever happens after. Any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "board/board.hpp"

namespace zorv::board {

using BoardEdge = types::BoardEdge;

// The longest group label, in bytes.
inline constexpr std::size_t kGroupLabelCap = 240;

// Grid of grouped placement.
inline constexpr float kGroupGap = 24;
inline constexpr float kGroupPadding = 32;
inline constexpr float kGroupBand = 36;
inline constexpr float kGroupTop = 60;
inline constexpr float kGroupRightOffset = 80;
inline constexpr float kGroupMinLeft = 60;
inline constexpr float kGroupSnap = 20;

// A photo item of that image file name and size at (x, y); every other field empty.
BoardItem make_photo_item(std::string src, float x, float y, float w, float h, std::int32_t z);
// round(v / 20) × 20, halves away from zero.
float snap_to_grid(float v);
// 1 + the largest z on the board, 0 counting as the floor.
std::int32_t next_z(const Board& board);
// The first item in board order of kind "frame" whose trimmed text equals the trimmed label
// ignoring ASCII case; null when none.
const BoardItem* find_group_frame(const Board& board, std::string_view label);

// Stores the bytes in the project's images folder (reusing a file of that name with exactly
// these bytes) and answers a photo item for them at (50, 50), z 0. The board is not touched.
// Bytes that image_header does not read as an image, whatever the name says, are Client 400
// "Not an image: {file name}" before anything is stored.
BoardItem add_board_photo(std::string_view project_id, std::string_view file_name,
                          std::string_view bytes);
// Places one image of the images folder at a free spot above everything and queues its upload.
BoardItem add_existing_asset(std::string_view project_id, std::string_view file_name);
// Places the images found in the images folder (names that are no file are skipped) in a batch
// below the content; one save; no board read or write when none is found.
std::vector<BoardItem> add_existing_assets(std::string_view project_id,
                                           const std::vector<std::string>& file_names,
                                           bool upload);
// As add_existing_assets, but as the members of the frame labelled `label` (made when no frame
// carries it); answers the members, not the frame. A blank label places without a group.
std::vector<BoardItem> add_existing_assets_grouped(std::string_view project_id,
                                                   const std::vector<std::string>& file_names,
                                                   std::string_view label, bool upload);
// Gathers the photos listed (all photos when `item_ids` is null) into the group `label`: every
// photo showing one of their files is removed and the files are placed again grouped, in one
// locked write. Answers the new items' ids; nothing is written when no photo is listed.
std::vector<std::string> organize_board(std::string_view project_id,
                                        const std::vector<std::string>* item_ids,
                                        std::string_view label);

// New edges (fresh ids) for the edges whose both ends are keys of `id_map`, mapped, in order.
std::vector<BoardEdge> clone_internal_edges(const std::vector<BoardEdge>& edges,
                                            const std::unordered_map<std::string, std::string>& id_map);

}  // namespace zorv::board
