/*
 * Finds or makes the renders group on a board and appends images to it in one row.
 * pin_saved_renders does the disk side: it resolves the names, takes pixel sizes from the file
 * headers, loads the board and saves it if something was added. The placing is left to
 * pin_renders_into_group, which works on the board it is given.
 */
#include "board/pinned_renders.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <span>

#include "board/board_assets.hpp"
#include "board/placement.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::board {

namespace {

namespace fs = std::filesystem;

constexpr float kRowStartGap = 40;
constexpr float kRowGap = 16;

std::string renders_group(Board& board) {
  const std::string wanted = text::to_ascii_lowercase(kRendersTitle);
  for (const auto& [id, meta] : board.group_meta) {
    if (meta.title && text::to_ascii_lowercase(text::trim(*meta.title)) == wanted) return id;
  }
  std::string id = ids::short_id();
  board.groups[id] = "blue";
  board.group_meta[id] = types::GroupMeta{.title = std::string(kRendersTitle), .title_size = "m"};
  return id;
}

}  // namespace

std::size_t pin_saved_renders(std::string_view project_id,
                              const std::vector<std::string>& file_names) {
  const fs::path images = workspace::project_dir_path(project_id) / "images";
  std::vector<RenderImage> renders;
  for (const std::string& name : file_names) {
    const std::optional<fs::path> file = fsutil::resolve_peer_named(images, name);
    if (!file) continue;
    auto bytes = fsutil::read_file_bytes(*file);
    // An unreadable file is still pinned: without bytes guess_dimensions answers 800 by 600, which
    // fit_display_size turns into 240 by 180.
    const std::string_view content = bytes ? std::string_view(*bytes) : std::string_view();
    const PixelSize px = guess_dimensions(
        name, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    renders.push_back({name, px.width, px.height});
  }
  if (renders.empty()) return 0;
  Board board = load_board(project_id);
  const std::size_t count = pin_renders_into_group(board, renders);
  // A zero count means the group already existed, as a new one has no members to skip, so the
  // board is unchanged.
  if (count > 0) save_board(project_id, board);
  return count;
}

std::size_t pin_renders_into_group(Board& board, const std::vector<RenderImage>& renders) {
  if (renders.empty()) return 0;
  const std::string group = renders_group(board);
  std::set<std::string, std::less<>> known;
  bool has_members = false;
  for (const BoardItem& item : board.items) {
    if (item.group_id != group) continue;
    has_members = true;
    if (item.src) known.insert(*item.src);
  }
  float x = 60;
  float y = 60;
  bool any = false;
  // Measured over the group's own members, or over the whole board while the group is empty. An
  // item at x 60 and 240 wide gives right 300, so the first render goes to 340 and, if 240 wide,
  // the next to 596.
  float right = -std::numeric_limits<float>::infinity();
  float top = std::numeric_limits<float>::infinity();
  for (const BoardItem& item : board.items) {
    if (has_members && item.group_id != group) continue;
    any = true;
    const float edge = item.x + item.w;
    right = std::max(right, edge);
    top = std::min<float>(top, item.y);
  }
  if (any) {
    x = kRowStartGap + right;
    y = top;
  }
  // Starts at the lowest value so that a board with only negative z values still yields its true
  // maximum.
  std::int32_t z = board.items.empty() ? 0 : std::numeric_limits<std::int32_t>::min();
  for (const BoardItem& item : board.items) z = std::max(z, item.z);

  std::size_t added = 0;
  for (const RenderImage& render : renders) {
    if (known.contains(render.file_name)) continue;
    const Extent size = fit_display_size(render.width, render.height);
    z = z + 1;
    BoardItem item = make_photo_item(render.file_name, x, y, size.w, size.h, z);
    item.group_id = group;
    board.items.push_back(std::move(item));
    ++added;
    const float step = size.w + kRowGap;
    x = x + step;
  }
  return added;
}

}  // namespace zorv::board
