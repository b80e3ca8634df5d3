/*
 * Gives board agents their rectangles, marks them with frames, later resizes those frames to what
 * was built, and checks the result. Placement uses a planned region where one is usable and
 * otherwise a grid slot to the right of the content. Fitting loads the board afresh and tells
 * claim frames from content by id prefix or by rectangle. The gate and the snapshot work only on
 * the items they are handed. Grid and fitting compute edges in double and narrow them to float
 * when a rectangle is stored.
 */
#include "subagents/claim_placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "board/board_edits.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "store/account_boundary.hpp"

namespace zorv::subagents {

namespace {

bool placement_finite(const Region& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// A planned region clamped to the board, or none when it is not finite or ends up too small.
std::optional<Region> placement_usable_region(const std::optional<Region>& planned) {
  // Finiteness is tested first because NaN would slip through the rest: std::clamp and std::min
  // can pass it on, and a "too small" comparison with NaN is false.
  if (!planned || !placement_finite(*planned)) return std::nullopt;
  Region r = *planned;
  // The origin is clamped first, since the size limits are measured from it. With x 49950 and w
  // 300 the width is cut to 50, below the minimum of 120, so the region is rejected and its agent
  // gets a grid slot.
  r.x = std::clamp(r.x, -kBoardBound, kBoardBound);
  r.y = std::clamp(r.y, -kBoardBound, kBoardBound);
  r.w = std::min(r.w, kBoardBound - r.x);
  r.h = std::min(r.h, kBoardBound - r.y);
  // The board store refuses an item larger than this on either side, and one frame it refused
  // would fail the whole placement; the region is the frame's rectangle, so it is cut as well.
  r.w = std::min(r.w, kLargestFrameSide);
  r.h = std::min(r.h, kLargestFrameSide);
  if (r.w < kSmallestPlannedSide || r.h < kSmallestPlannedSide) return std::nullopt;
  return r;
}

// Either edge can be absent on its own: an item with an infinite w but a finite y still counts
// toward the top.
struct PlacementExtent {
  std::optional<double> right;
  std::optional<double> top;
};

// The content's right edge and top over items that are not stale claim frames; a value that is
// not finite counts as absent.
PlacementExtent placement_extent(const board::Board& board) {
  PlacementExtent e;
  for (const board::BoardItem& item : board.items) {
    if (board::is_stale_claim_frame(item)) continue;
    const double right = static_cast<double>(item.x) + static_cast<double>(item.w);
    if (std::isfinite(right)) e.right = e.right ? std::max(*e.right, right) : right;
    const double y = item.y;
    if (std::isfinite(y)) e.top = e.top ? std::min(*e.top, y) : y;
  }
  return e;
}

// Fills rows of up to four slots, starting 240 right of the content and level with its top. For
// six agents, a right edge at 1000 and a top at 100, there are two rows, x0 is 1240 and y0 is 100;
// slot index 5 is column 1, row 1, at (1880, 820). A count of zero still computes one column,
// which avoids a division by zero, and returns no slots.
std::vector<Region> placeholder_slots(std::size_t count, const PlacementExtent& extent) {
  const std::size_t columns = std::min<std::size_t>(std::max<std::size_t>(count, 1), kClaimColumns);
  const std::size_t rows = std::max<std::size_t>(1, (count + columns - 1) / columns);
  double x0 = extent.right ? *extent.right + kClaimStartOffset : 0.0;
  const double bound = kBoardBound;
  // Keeps the last column on the board: with four columns x0 is at most 50000 - 4 * 640 = 47440.
  x0 = std::min(x0, bound - static_cast<double>(columns) * kClaimColumnPitch);
  x0 = std::max(x0, -bound);
  const double band = std::max(static_cast<double>(rows) * kClaimRowPitch,
                               static_cast<double>(kClaimFrameHeight));
  // The lower clamp wins when a team is too tall for the board: std::clamp would be undefined.
  double y0 = std::min(extent.top.value_or(0.0), bound - band);
  y0 = std::max(y0, static_cast<double>(kClaimTopClamp));
  std::vector<Region> slots;
  slots.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    slots.push_back(
        Region{static_cast<float>(x0 + static_cast<double>(i % columns) * kClaimColumnPitch),
               static_cast<float>(y0 + static_cast<double>(i / columns) * kClaimRowPitch),
               kClaimFrameWidth, kClaimFrameHeight});
  return slots;
}

std::string placement_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += ids[i];
    out += '"';
  }
  return out + "]";
}

// Rounds half away from zero (std::round) to the fit grid.
double fit_snap(double v) { return std::round(v / kFitGrid) * kFitGrid; }

bool fit_is_template_frame(const board::BoardItem& item) {
  return item.presentation && item.presentation->templateId &&
         item.presentation->templateId->starts_with("tpl-moodboard-");
}

bool fit_matches_region(const board::BoardItem& item, const Region& region) {
  const auto near = [](float a, float b) { return std::fabs(a - b) < 1.0F; };
  return near(item.x, region.x) && near(item.y, region.y) && near(item.w, region.w) &&
         near(item.h, region.h);
}

// "7.6" -> "8"; never "-0".
std::string gate_whole(float v) {
  // std::round turns -0.4 into -0.0, which would print with its sign; adding 0.0 makes it a
  // positive zero.
  return fmt::format("{:.0f}", std::round(static_cast<double>(v)) + 0.0);
}

}  // namespace

// fit_owned_claim_frame recognises claim frames by this prefix. With ids from a maker that omits
// it, only the rectangle match is left.
std::string new_claim_frame_id() { return "ds-" + ids::uuid_v4().substr(0, 8); }

bool board_claim_role(std::string_view role) {
  const std::string r = text::to_ascii_lowercase(text::trim(role));
  return r.empty() || r == "design" || r == "layout" || r == "board" || r == "other";
}

Region item_rect(const board::BoardItem& item) { return Region{item.x, item.y, item.w, item.h}; }

bool finite_rect_inside(const Region& rect, const Region& region) {
  return placement_finite(rect) && placement_finite(region) && rect_inside(rect, region);
}

std::expected<Placement, AppError> place_claim_placeholders(std::string_view project_id,
                                                            const std::vector<AgentSpec>& team,
                                                            std::uint64_t generation,
                                                            const ClaimIdMaker& make_id) {
  // Both guards are named locals and so last until the return. They are destroyed in reverse
  // order, the board lock before the account write.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  std::lock_guard board_lock(board::board_write_lock());
  try {
    board::Board board = board::load_board(project_id);

    std::vector<const AgentSpec*> agents;
    for (const AgentSpec& a : team)
      if (board_claim_role(a.role)) agents.push_back(&a);

    // Runs parallel to agents; an empty entry means that the agent takes a grid slot. Those
    // entries alone are counted, so the grid has as many slots as the loop below uses and
    // next_slot stays in range.
    std::vector<std::optional<Region>> planned;
    planned.reserve(agents.size());
    std::size_t slot_agents = 0;
    for (const AgentSpec* a : agents) {
      planned.push_back(placement_usable_region(a->region));
      if (!planned.back()) ++slot_agents;
    }
    const std::vector<Region> slots = placeholder_slots(slot_agents, placement_extent(board));

    // New frames go above everything on the board: a top z of 7 gives z0 8, and the third agent's
    // frame gets 10. The search starts at the lowest 32-bit value so that a board with only
    // negative z works, and 64-bit arithmetic keeps top_z + 1 from overflowing.
    std::int64_t z0 = 1;
    if (!board.items.empty()) {
      std::int64_t top_z = std::numeric_limits<std::int32_t>::min();
      for (const board::BoardItem& item : board.items)
        top_z = std::max<std::int64_t>(top_z, item.z);
      z0 = top_z + 1;
    }

    // A throwaway registry that only notices when make_id hands one id to two different agents;
    // the session's registry is not touched here. A conflict returns before the save, so frames
    // added so far exist only in the local board.
    ClaimRegistry scratch;
    Placement result;
    std::size_t next_slot = 0;
    for (std::size_t p = 0; p < agents.size(); ++p) {
      const AgentSpec& agent = *agents[p];
      const Region rect = planned[p] ? *planned[p] : slots[next_slot++];
      board::BoardItem frame;
      frame.id = make_id();
      frame.kind = "frame";
      frame.text = agent.name + ": " + agent.role;
      frame.x = rect.x;
      frame.y = rect.y;
      frame.w = rect.w;
      frame.h = rect.h;
      // Saturates rather than wrapping on a board whose z is already at the top of the range.
      frame.z = static_cast<std::int32_t>(std::min<std::int64_t>(
          z0 + static_cast<std::int64_t>(p), std::numeric_limits<std::int32_t>::max()));
      const std::vector<std::string> conflicts = scratch.try_claim(agent.id, {frame.id});
      if (!conflicts.empty())
        return std::unexpected(
            AppError::config("claim conflict on fresh nodes: " + placement_id_list(conflicts)));
      // Must come before the push_back, which moves the frame and its id away.
      result[agent.id] = PlacedClaim{frame.id, rect};
      board.items.push_back(std::move(frame));
    }
    if (!result.empty()) board::save_board(project_id, board);
    return result;
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

std::expected<void, AppError> fit_owned_claim_frame(std::string_view project_id,
                                                    const Region& region,
                                                    const std::vector<std::string>& owned) {
  if (!placement_finite(region))
    return std::unexpected(
        AppError::config("claim region has a value that is not a finite number"));
  try {
    board::Board board = board::load_board(project_id);
    if (board.items.empty() || owned.empty()) return {};
    const std::unordered_set<std::string_view> owned_ids(owned.begin(), owned.end());

    // These pointers into board.items stay valid because nothing below adds or removes items.
    std::vector<board::BoardItem*> frames;
    std::optional<double> min_x, min_y, max_right, max_bottom;
    const auto lower = [](std::optional<double>& m, double v) {
      if (std::isfinite(v)) m = m ? std::min(*m, v) : v;
    };
    const auto upper = [](std::optional<double>& m, double v) {
      if (std::isfinite(v)) m = m ? std::max(*m, v) : v;
    };
    for (board::BoardItem& item : board.items) {
      if (!owned_ids.contains(item.id)) continue;
      // Claim frames are kept out of the bounds, since a frame counted as content would hold
      // itself at its old size. Without a "ds-" id the rectangle has to match the region to within
      // one unit. A moodboard template frame counts as content in either case.
      const bool frame = item.kind == "frame" && !fit_is_template_frame(item) &&
                         (item.id.starts_with("ds-") || fit_matches_region(item, region));
      if (frame) {
        frames.push_back(&item);
        continue;
      }
      lower(min_x, item.x);
      lower(min_y, item.y);
      upper(max_right, static_cast<double>(item.x) + static_cast<double>(item.w));
      upper(max_bottom, static_cast<double>(item.y) + static_cast<double>(item.h));
    }
    if (!min_x || !min_y || !max_right || !max_bottom) return {};

    // For content from (105, 200) to (405, 500) in the region (0, 0, 560, 640): left is 85,
    // snapped to 80; top is 148, snapped to 140; right is 425, snapped to 420; bottom is 520. The
    // frame becomes x 80, y 140, w 340, h 380.
    const double ox = std::max(fit_snap(*min_x - kFitMargin), static_cast<double>(region.x));
    const double oy = std::max(fit_snap(*min_y - kFitTitleBand), static_cast<double>(region.y));
    const double fx = std::min(fit_snap(*max_right + kFitMargin),
                               static_cast<double>(region.x) + static_cast<double>(region.w));
    const double fy = std::min(fit_snap(*max_bottom + kFitMargin),
                               static_cast<double>(region.y) + static_cast<double>(region.h));
    // Content wholly beyond the region's far edges would put the origin past them; the frame
    // is held inside the region instead, where the gate expects its owner's items.
    const double room_x = std::max(static_cast<double>(region.w) - kSmallestFittedSide, 0.0);
    const double room_y = std::max(static_cast<double>(region.h) - kSmallestFittedSide, 0.0);
    // Content that starts at x 900 in a region spanning 0 to 560 gives ox 880. room_x is 520, so
    // ox_in becomes 520 and the width 560 - 520 = 40, the minimum.
    const double ox_in = std::min(ox, static_cast<double>(region.x) + room_x);
    const double oy_in = std::min(oy, static_cast<double>(region.y) + room_y);
    const Region fitted{static_cast<float>(ox_in), static_cast<float>(oy_in),
                        static_cast<float>(std::max(fx - ox_in, kSmallestFittedSide)),
                        static_cast<float>(std::max(fy - oy_in, kSmallestFittedSide))};

    bool changed = false;
    for (board::BoardItem* f : frames) {
      // Fitting also clears the color, so a colored frame is rewritten even when its rectangle is
      // already right.
      if (item_rect(*f) == fitted && !f->color) continue;
      f->x = fitted.x;
      f->y = fitted.y;
      f->w = fitted.w;
      f->h = fitted.h;
      f->color = std::nullopt;
      changed = true;
    }
    if (changed) board::save_board(project_id, board);
    return {};
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

std::vector<std::pair<std::string, std::string>> validate_layout_gate(
    const std::vector<board::BoardItem>& items, const ClaimRegistry& registry,
    const std::vector<AgentSpec>& team) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_map<std::string_view, const board::BoardItem*> by_id;
  bool indexed = false;
  // One copy of the claims serves the whole loop. Each agent's ids arrive sorted, so its failures
  // come out in id order.
  const auto claims = registry.claims_by_agent();
  for (const AgentSpec& agent : team) {
    const std::optional<Region> region = registry.region_of(agent.id);
    if (!region) continue;
    const auto claimed = claims.find(agent.id);
    if (claimed == claims.end() || claimed->second.empty()) continue;
    const std::vector<std::string>& owned = claimed->second;
    if (!indexed) {
      // Built once, on the first agent that needs it; the later of two items with one id wins,
      // as in current_rects.
      by_id.reserve(items.size());
      for (const board::BoardItem& item : items) by_id.insert_or_assign(item.id, &item);
      indexed = true;
    }
    std::string failures;
    const auto fail = [&failures](std::string text) {
      if (!failures.empty()) failures += "; ";
      failures += text;
    };
    for (const std::string& id : owned) {
      const auto found = by_id.find(id);
      if (found == by_id.end()) {
        fail(fmt::format("claimed node {} is gone", id));
        continue;
      }
      const board::BoardItem& item = *found->second;
      // The test uses the exact size and the message a rounded one, so a 7.6 by 200 node is
      // reported as (8x200) although a side of exactly 8 passes. A NaN side is not below the
      // limit, but the region test that follows reports it. One node can fail both.
      if (item.w < kCollapsedSide || item.h < kCollapsedSide)
        fail(fmt::format("node {} is collapsed ({}x{})", id, gate_whole(item.w),
                         gate_whole(item.h)));
      if (!finite_rect_inside(item_rect(item), *region))
        fail(fmt::format("node {} sticks out of your region", id));
    }
    if (!failures.empty()) out.emplace_back(agent.id, std::move(failures));
  }
  return out;
}

// Ownership plays no part here: an item counts by its rectangle alone, whoever claimed it, and
// frames count too.
std::set<std::string> snapshot_planned_items(const std::vector<board::BoardItem>& items,
                                             const Region& region) {
  std::set<std::string> out;
  for (const board::BoardItem& item : items)
    if (finite_rect_inside(item_rect(item), region)) out.insert(item.id);
  return out;
}

}  // namespace zorv::subagents
