/*
 * Replaces one carousel's items on a project board. Slides are first matched against the images
 * folder, queued for upload and sized, with the board not yet loaded. Then the old frame and slide
 * items are erased, a frame sized for the slides that were found is appended, the photos follow
 * it, and the board is saved. Ids built from the group id tie the runs together: they are how the
 * next call finds what it must replace.
 */
#include "board/carousel_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "board/board_assets.hpp"
#include "board/board_edits.hpp"
#include "board/placement.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::board {

namespace {

namespace fs = std::filesystem;

// Turns the error value of fsutil::safe_segment into a throw. Ids and file names pass through here
// before they become part of a path or an item id.
void check_slide_segment(std::string_view name) {
  if (auto ok = fsutil::safe_segment(name); !ok) throw ok.error();
}

// A slide whose file was found, with its display size. They are gathered before any placing
// because the cell size depends on the largest of them.
struct Kept {
  std::string slide_id;
  std::string file_name;
  Extent size;
};

}  // namespace

std::string carousel_group_id(std::string_view carousel_id) {
  return "carousel-" + std::string(carousel_id);
}

CarouselPlacement sync_carousel_assets_grouped(std::string_view project_id,
                                               std::string_view carousel_id,
                                               std::string_view title,
                                               const std::vector<CarouselSlide>& slides) {
  check_slide_segment(project_id);
  check_slide_segment(carousel_id);
  check_text_cap("title", title, kGroupLabelCap);
  const std::string group = carousel_group_id(carousel_id);
  const std::string prefix = group + "-slide-";
  const fs::path images = workspace::project_dir_path(project_id) / "images";

  CarouselPlacement out;
  std::vector<Kept> kept;
  for (const CarouselSlide& slide : slides) {
    check_slide_segment(slide.slide_id);
    check_slide_segment(slide.file_name);
    const fs::path file = images / slide.file_name;
    // With the error code overload, a file system error makes the test false, so the slide is
    // reported missing instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      out.missing.push_back(slide.slide_id);
      continue;
    }
    // A failed read does not drop the slide: its size is then guessed from the file name and no
    // bytes.
    auto bytes = fsutil::read_file_bytes(file);
    const std::string_view content = bytes ? std::string_view(*bytes) : std::string_view();
    if (auto queued = workspace::queue_upload(project_id, file); !queued) throw queued.error();
    const PixelSize px = guess_dimensions(
        slide.file_name,
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    kept.push_back({slide.slide_id, slide.file_name, fit_display_size(px.width, px.height)});
  }

  Board board = load_board(project_id);
  // A copy, not a pointer: the erase below removes the item, and its position and z are needed
  // afterwards.
  std::optional<BoardItem> old_frame;
  bool had_slides = false;
  for (const BoardItem& item : board.items) {
    if (item.id == group) {
      old_frame = item;
      break;
    }
  }
  // Slide items can outlive a deleted frame. This flag matters only when no slide is kept, where
  // it decides whether the erase left something to save.
  if (!old_frame) {
    had_slides = std::any_of(board.items.begin(), board.items.end(),
                             [&](const BoardItem& i) { return i.id.starts_with(prefix); });
  }
  std::erase_if(board.items, [&](const BoardItem& i) {
    return i.id == group || i.id.starts_with(prefix);
  });

  if (kept.empty()) {
    if (old_frame || had_slides) save_board(project_id, board);
    return out;
  }

  float max_w = 0;
  float max_h = 0;
  for (const Kept& k : kept) {
    max_w = std::max(max_w, k.size.w);
    max_h = std::max(max_h, k.size.h);
  }
  // Every slide gets a cell as wide as the widest one. With widths 300 and 200, both cells are
  // kGroupGap + 300 wide, and the second slide starts one such cell to the right of the first.
  const float cell_w = kGroupGap + max_w;
  const float cell_h = kGroupGap + max_h;

  BoardItem frame;
  if (old_frame) {
    frame.x = old_frame->x;
    frame.y = old_frame->y;
    frame.z = old_frame->z;
  } else {
    // Measured after the erase, so leftover slides of this carousel do not push its new frame
    // further right.
    const std::optional<float> edge = content_right_edge(board.items);
    if (edge) {
      const float right = *edge + kGroupRightOffset;
      frame.x = std::max(right, kGroupMinLeft);
    } else {
      frame.x = kGroupMinLeft;
    }
    frame.y = kGroupTop;
    frame.z = next_z(board);
  }
  const std::string_view trimmed = text::trim(title);
  frame.id = group;
  frame.kind = "frame";
  frame.text = trimmed.empty() ? std::string("Carousel") : std::string(trimmed);
  frame.group_id = group;
  const float row_w = static_cast<float>(kept.size()) * cell_w;
  frame.w = row_w + 2 * kGroupPadding;
  const float inner_h = cell_h + 2 * kGroupPadding;
  frame.h = inner_h + kGroupBand;
  board.items.push_back(frame);

  const float left = frame.x + kGroupPadding;
  const float top = frame.y + kGroupBand;
  const float row_y = top + kGroupPadding;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const float offset = static_cast<float>(i) * cell_w;
    // The index counts kept slides, so a missing one leaves no hole: if the second of three is
    // missing, the third lands in cell 1. Slide z values start at frame.z + 1, which puts them
    // above the frame.
    BoardItem item = make_photo_item(kept[i].file_name, left + offset, row_y, kept[i].size.w,
                                     kept[i].size.h,
                                     frame.z + static_cast<std::int32_t>(i) + 1);
    // Replaces the id from make_photo_item with the stable one that the next call searches for.
    item.id = prefix + kept[i].slide_id;
    item.group_id = group;
    out.placed.push_back(item);
    board.items.push_back(std::move(item));
  }
  save_board(project_id, board);
  return out;
}

}  // namespace zorv::board
