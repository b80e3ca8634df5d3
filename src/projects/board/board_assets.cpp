/*
 * Puts image files on a project's board as photo items, loose or inside a labelled frame, and
 * regroups photos already there. The paths that take existing files read them first, so bad names
 * and failed upload queuing end the call before the board is changed. Placement then works on a
 * Board in memory, and the result goes out through save_board, which can refuse a stale copy, or
 * through mutate_board, which holds write_lock for the whole change. Building a photo from raw
 * bytes stops short of the board: it stores the file if needed and hands back an item.
 */
#include "board/board_assets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "board/board_edits.hpp"
#include "board/placement.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/image_header.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::board {

namespace {

namespace fs = std::filesystem;

// Turns the failed result of the segment check into a throw. It has to run before a name is joined
// to a folder path.
void check_segment(std::string_view name) {
  if (auto ok = fsutil::safe_segment(name); !ok) throw ok.error();
}

std::span<const std::uint8_t> as_bytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

Extent display_size(std::string_view name, std::string_view bytes) {
  const PixelSize px = guess_dimensions(name, as_bytes(bytes));
  return fit_display_size(px.width, px.height);
}

fs::path project_images_dir(std::string_view project_id) {
  return workspace::project_dir_path(project_id) / "images";
}

// One image ready to be placed: its file name, which becomes the item's src, and its size on the
// board. Placement needs no file access after this.
struct Gathered {
  std::string name;
  Extent size;
};

// The names of the images folder that are regular files, with their display sizes; an unsafe
// name ends the walk with its error, an unreadable file counts as empty content.
std::vector<Gathered> gather_images(std::string_view project_id,
                                    const std::vector<std::string>& names, bool upload) {
  check_segment(project_id);
  const fs::path dir = project_images_dir(project_id);
  std::vector<Gathered> out;
  for (const std::string& name : names) {
    check_segment(name);
    const fs::path file = dir / name;
    std::error_code ec;
    // A name without a regular file is skipped silently, so the answer can be shorter than `names`
    // or empty. Callers must pair sizes with the gathered entries, not with the names they passed
    // in.
    if (!fs::is_regular_file(file, ec)) continue;
    auto bytes = fsutil::read_file_bytes(file);
    // The view points into `bytes`, so it is good only within this pass of the loop.
    const std::string_view content = bytes ? std::string_view(*bytes) : std::string_view();
    if (upload) {
      // Uploads are queued file by file, so when a later name fails, the earlier ones stay queued
      // although no item is placed.
      if (auto queued = workspace::queue_upload(project_id, file); !queued) throw queued.error();
    }
    out.push_back({name, display_size(name, content)});
  }
  return out;
}

// Appends the images as ungrouped photos and answers copies of them. Nothing is saved here; the
// caller writes the board.
std::vector<BoardItem> place_batch(Board& board, const std::vector<Gathered>& gathered) {
  std::vector<Extent> sizes;
  sizes.reserve(gathered.size());
  for (const Gathered& g : gathered) sizes.push_back(g.size);
  // All sizes go in one call because the new items are not yet in board.items, so separate
  // searches would not see each other's places. Position i belongs to gathered[i].
  const std::vector<Point> at = place_free_batch(board.items, sizes, kGroupGap);
  // Read once before the insert; with a top z of 4 the new photos get 5, 6, 7 in gathered order.
  const std::int32_t z_base = next_z(board);
  std::vector<BoardItem> added;
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    added.push_back(make_photo_item(gathered[i].name, at[i].x, at[i].y, gathered[i].size.w,
                                    gathered[i].size.h, z_base + static_cast<std::int32_t>(i)));
  }
  board.items.insert(board.items.end(), added.begin(), added.end());
  return added;
}

// Appends the gathered images to `board` as members of the frame labelled `label` (trimmed, not
// blank), making or growing the frame; answers the members.
std::vector<BoardItem> place_grouped(Board& board, const std::vector<Gathered>& gathered,
                                     std::string_view label) {
  const std::size_t n = gathered.size();
  float max_w = 0;
  float max_h = 0;
  // Every cell takes the largest width and the largest height, which may come from different
  // images: 200x100 and 100x300 give a 200x300 cell plus the gap.
  for (const Gathered& g : gathered) {
    max_w = std::max(max_w, g.size.w);
    max_h = std::max(max_h, g.size.h);
  }
  const float cell_w = kGroupGap + max_w;
  const float cell_h = kGroupGap + max_h;
  // A near-square grid: 5 images give ceil(2.24) = 3 columns and (5 + 2) / 3 = 2 rows. The floor
  // of 1 keeps the row division valid for zero images.
  const std::size_t cols =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<float>(n)))));
  const std::size_t rows = (n + cols - 1) / cols;
  const float grid_w = static_cast<float>(cols) * cell_w;
  const float grid_h = static_cast<float>(rows) * cell_h;

  std::size_t frame_index = 0;
  float start_x = 0;
  float start_y = 0;
  if (const BoardItem* found = find_group_frame(board, label)) {
    // Kept as an index because the other branch appends to board.items, which can move the
    // elements; both branches then share the code below.
    frame_index = static_cast<std::size_t>(found - board.items.data());
    const BoardItem& frame = *found;
    const float top = frame.y + kGroupBand;
    float lowest = top + kGroupPadding;
    for (const BoardItem& item : board.items) {
      // The frame itself must be left out: a frame made here carries its own id as group_id, and
      // its bottom edge would push the new grid below the frame.
      if (&item == found || item.group_id != frame.id) continue;
      const float bottom = item.y + item.h;
      lowest = std::max(lowest, bottom);
    }
    start_x = frame.x + kGroupPadding;
    // New images start a fresh row under the lowest member; gaps between existing members are not
    // filled. A frame without members starts just below its band and padding.
    start_y = kGroupGap + lowest;
  } else {
    float x = kGroupMinLeft;
    if (!board.items.empty()) {
      // Without a right edge to go by, x stays at kGroupMinLeft, as on an empty board.
      if (const std::optional<float> edge = content_right_edge(board.items)) {
        const float right = *edge + kGroupRightOffset;
        x = snap_to_grid(std::max(right, kGroupMinLeft));
      }
    }
    BoardItem frame;
    frame.id = ids::short_id();
    frame.kind = "frame";
    frame.text = std::string(label);
    // The frame belongs to its own group, so it shares one group_id with its members.
    frame.group_id = frame.id;
    frame.x = x;
    frame.y = kGroupTop;
    const float inner_w = grid_w + 2 * kGroupPadding;
    const float inner_h = grid_h + 2 * kGroupPadding;
    frame.w = inner_w;
    frame.h = inner_h + kGroupBand;
    frame.z = next_z(board);
    board.items.push_back(std::move(frame));
    frame_index = board.items.size() - 1;
    start_x = x + kGroupPadding;
    start_y = kGroupTop + kGroupBand + kGroupPadding;
  }

  // Taken only after the possible push_back, which could have invalidated an earlier reference.
  BoardItem& frame = board.items[frame_index];
  const float span_w = start_x + grid_w;
  // Measured from the frame's left edge to the grid's right edge plus padding. For a new frame
  // this comes to the width it was given, so the step matters for an existing one, which grows but
  // does not shrink.
  const float needed_w = span_w + kGroupPadding - frame.x;
  const float span_h = grid_h + start_y;
  const float needed_h = span_h + kGroupPadding - frame.y;
  if (needed_w > frame.w) frame.w = needed_w;
  if (needed_h > frame.h) frame.h = needed_h;

  // The maximum runs over the whole board, not just the group, so members lie above the frame and
  // all other items.
  std::int32_t z_top = frame.z;
  for (const BoardItem& item : board.items) z_top = std::max(z_top, item.z);
  // Copied out so that the members do not depend on a reference into board.items, which the insert
  // below can invalidate.
  const std::string frame_id = frame.id;

  std::vector<BoardItem> members;
  members.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float col_off = static_cast<float>(i % cols) * cell_w;
    const float row_off = static_cast<float>(i / cols) * cell_h;
    BoardItem item = make_photo_item(gathered[i].name, snap_to_grid(start_x + col_off),
                                     snap_to_grid(start_y + row_off), gathered[i].size.w,
                                     gathered[i].size.h,
                                     z_top + static_cast<std::int32_t>(i) + 1);
    item.group_id = frame_id;
    members.push_back(std::move(item));
  }
  board.items.insert(board.items.end(), members.begin(), members.end());
  return members;
}

// The file names of the photos to regroup, once per listed photo item, in board order.
std::vector<std::string> regroup_names(const Board& board,
                                       const std::vector<std::string>* item_ids) {
  std::vector<std::string> names;
  for (const BoardItem& item : board.items) {
    // Photos without a src have no file to measure and stay where they are.
    if (item.kind != "photo" || !item.src || item.src->empty()) continue;
    // A null list selects all photos, while an empty list selects none.
    if (item_ids && std::find(item_ids->begin(), item_ids->end(), item.id) == item_ids->end()) {
      continue;
    }
    names.push_back(*item.src);
  }
  return names;
}



}  // namespace

// Builds a photo under a fresh id and leaves the other fields, group_id among them, at their
// defaults; grouping is up to the caller.
BoardItem make_photo_item(std::string src, float x, float y, float w, float h, std::int32_t z) {
  BoardItem item;
  item.id = ids::short_id();
  item.kind = "photo";
  item.src = std::move(src);
  item.x = x;
  item.y = y;
  item.w = w;
  item.h = h;
  item.z = z;
  return item;
}

float snap_to_grid(float v) { return std::round(v / kGroupSnap) * kGroupSnap; }

// One above the highest z, counting from 0, so an empty board or one with only negative z gives 1.
std::int32_t next_z(const Board& board) {
  std::int32_t top = 0;
  for (const BoardItem& item : board.items) top = std::max(top, item.z);
  return top + 1;
}

// Finds the first frame in board order whose text matches after trimming and ASCII lowercasing, so
// " Ideas " finds "IDEAS". The pointer leads into board.items and is good only until that vector
// changes.
const BoardItem* find_group_frame(const Board& board, std::string_view label) {
  const std::string wanted = text::to_ascii_lowercase(text::trim(label));
  for (const BoardItem& item : board.items) {
    if (item.kind != "frame" || !item.text) continue;
    if (text::to_ascii_lowercase(text::trim(*item.text)) == wanted) return &item;
  }
  return nullptr;
}

// Makes sure the image is stored and answers an item at a fixed spot with z 0. The board is
// neither read nor saved, so adding the item is up to the caller.
BoardItem add_board_photo(std::string_view project_id, std::string_view file_name,
                          std::string_view bytes) {
  // The bytes decide, not the name: an SVG or a page sent as "x.png" is no photo.
  if (!image_header::read_image_header(bytes)) {
    throw AppError::client(400, "Not an image: " + std::string(file_name));
  }
  std::optional<std::string> src;
  // Reuses a chat image with the same name and identical bytes instead of storing a second copy.
  // An unsafe name, a missing file or different content does not fail here but falls through to
  // save_image.
  if (fsutil::safe_segment(project_id) && fsutil::safe_segment(file_name)) {
    if (auto dir = workspace::chat_images_dir(project_id)) {
      auto existing = fsutil::read_file_bytes(*dir / std::string(file_name));
      if (existing && *existing == bytes) src = std::string(file_name);
    }
  }
  if (!src) {
    auto stored = workspace::save_image(project_id, file_name, bytes);
    if (!stored) throw stored.error();
    // The name is taken from the path save_image answers, not from the requested one, so the item
    // points at the file actually stored.
    src = workspace::path_text(fs::path(*stored).filename());
  }
  // Must come before the next line, which moves the name out of src.
  const Extent size = display_size(*src, bytes);
  return make_photo_item(std::move(*src), 50, 50, size.w, size.h, 0);
}

// Unlike the batch form, a file that cannot be read is an error here, not a skipped or empty
// entry. The board is loaded only after the file work; if another write lands before save_board,
// the call fails with kStaleSave and the upload remains queued.
BoardItem add_existing_asset(std::string_view project_id, std::string_view file_name) {
  check_segment(project_id);
  check_segment(file_name);
  const fs::path file = project_images_dir(project_id) / std::string(file_name);
  auto bytes = fsutil::read_file_bytes(file);
  if (!bytes) throw bytes.error();
  if (auto queued = workspace::queue_upload(project_id, file); !queued) throw queued.error();
  const Extent size = display_size(file_name, *bytes);
  Board board = load_board(project_id);
  const Point at = place_free(board.items, size.w, size.h, kGroupGap);
  BoardItem item =
      make_photo_item(std::string(file_name), at.x, at.y, size.w, size.h, next_z(board));
  board.items.push_back(item);
  save_board(project_id, board);
  return item;
}

std::vector<BoardItem> add_existing_assets(std::string_view project_id,
                                           const std::vector<std::string>& file_names,
                                           bool upload) {
  const std::vector<Gathered> gathered = gather_images(project_id, file_names, upload);
  // With nothing to place the board is not saved, so its version does not move.
  if (gathered.empty()) return {};
  Board board = load_board(project_id);
  std::vector<BoardItem> added = place_batch(board, gathered);
  save_board(project_id, board);
  return added;
}

std::vector<BoardItem> add_existing_assets_grouped(std::string_view project_id,
                                                   const std::vector<std::string>& file_names,
                                                   std::string_view label, bool upload) {
  check_segment(project_id);
  // The cap applies to the label as given, so surrounding blanks count towards it.
  check_text_cap("label", label, kGroupLabelCap);
  const std::string_view trimmed = text::trim(label);
  if (trimmed.empty()) return add_existing_assets(project_id, file_names, upload);
  const std::vector<Gathered> gathered = gather_images(project_id, file_names, upload);
  if (gathered.empty()) return {};
  Board board = load_board(project_id);
  std::vector<BoardItem> members = place_grouped(board, gathered, trimmed);
  save_board(project_id, board);
  return members;
}

// Replaces the chosen photos with newly placed ones and answers the new ids, so ids held from
// before no longer name these photos.
std::vector<std::string> organize_board(std::string_view project_id,
                                        const std::vector<std::string>* item_ids,
                                        std::string_view label) {
  check_segment(project_id);
  check_text_cap("label", label, kGroupLabelCap);
  const std::string_view trimmed = text::trim(label);
  // The files are read before the lock is taken; a board that changed in between is gathered
  // again under the lock (without queuing the uploads a second time).
  const std::vector<std::string> seen = regroup_names(peek_board(project_id), item_ids);
  if (seen.empty()) return {};
  const std::vector<Gathered> first = gather_images(project_id, seen, true);

  std::vector<std::string> ids;
  // The change runs under write_lock, which is not re-entrant: load_board or save_board must not
  // be called inside it.
  mutate_board(project_id, [&](Board& board) {
    const std::vector<std::string> names = regroup_names(board, item_ids);
    // Answering false leaves the board unwritten, and the ids stay empty.
    if (names.empty()) return false;
    // The comparison covers order and repeats too, since sizes are matched to names by position in
    // the list.
    const std::vector<Gathered> gathered =
        names == seen ? first : gather_images(project_id, names, false);
    // The old items go before placement, so they neither block free space nor count as the lowest
    // members of the frame being refilled.
    std::erase_if(board.items, [&](const BoardItem& item) {
      return item.kind == "photo" && item.src &&
             std::find(names.begin(), names.end(), *item.src) != names.end();
    });
    std::vector<BoardItem> added;
    if (!gathered.empty()) {
      added = trimmed.empty() ? place_batch(board, gathered)
                              : place_grouped(board, gathered, trimmed);
    }
    // This path does not go through save_board, so the items are validated here; throwing leaves
    // the stored board untouched.
    if (auto ok = validate_board(board); !ok) throw ok.error();
    for (const BoardItem& item : added) ids.push_back(item.id);
    return true;
  });
  return ids;
}

// Copies the edges that run between copied items, with `id_map` leading from old to new item ids.
// With a→x and b→y, an edge a–b becomes x–y under a new id with the same ports, while a–c is
// dropped because c was not copied.
std::vector<BoardEdge> clone_internal_edges(
    const std::vector<BoardEdge>& edges,
    const std::unordered_map<std::string, std::string>& id_map) {
  std::vector<BoardEdge> out;
  for (const BoardEdge& edge : edges) {
    const auto from = id_map.find(edge.from);
    const auto to = id_map.find(edge.to);
    if (from == id_map.end() || to == id_map.end()) continue;
    out.push_back({.id = ids::short_id(),
                   .from = from->second,
                   .from_port = edge.from_port,
                   .to = to->second,
                   .to_port = edge.to_port});
  }
  return out;
}

}  // namespace zorv::board
