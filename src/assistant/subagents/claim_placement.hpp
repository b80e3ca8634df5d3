#pragma once
// zorv::subagents claim placement: the claim frames a design session puts on the project board
// for its board agents (one rectangle and one "ds-" frame each, clear of the board's content,
// placed in one save), the fitting that keeps a frame around the content its agent built, and
// the layout gate that names claimed items which are gone, collapsed or outside their owner's
// region.
//
// Locks: placement opens an account write for the session's generation, then takes
// board::board_write_lock(), and holds both from the load to the save; fitting expects its caller
// to hold board_write_lock() (taken after the caller's account write) for the same span. The gate
// and the snapshot are pure and take no lock. Nothing here takes a registry mutex while another
// lock of its own is pending, so the order account write, board lock, registry mutexes holds.
//
// Numbers: a rectangle with a value that is not finite is never inside anything and never
// contributes to the grid or to a fitted frame.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.hpp"
#include "core/error.hpp"
#include "subagents/claim_registry.hpp"
#include "subagents/geometry.hpp"
#include "subagents/team_records.hpp"

namespace zorv::subagents {

// Claim frame size and slot grid.
inline constexpr float kClaimFrameWidth = 560.0F;
inline constexpr float kClaimFrameHeight = 640.0F;
inline constexpr float kClaimColumnPitch = 640.0F;
inline constexpr float kClaimRowPitch = 720.0F;
inline constexpr int kClaimColumns = 4;
inline constexpr float kClaimStartOffset = 240.0F;
inline constexpr float kBoardBound = 50000.0F;
inline constexpr float kClaimTopClamp = -49000.0F;
inline constexpr float kSmallestPlannedSide = 120.0F;
// The largest side of an item that the board store accepts (board::validate_item).
inline constexpr float kLargestFrameSide = 10000.0F;
// Frame fitting.
inline constexpr double kFitMargin = 20.0;
inline constexpr double kFitTitleBand = 52.0;
inline constexpr double kFitGrid = 20.0;
inline constexpr double kSmallestFittedSide = 40.0;
// The layout gate's collapsed size.
inline constexpr float kCollapsedSide = 8.0F;

// One claim: the frame's item id and the rectangle it marks (the frame's own rectangle).
struct PlacedClaim {
  std::string frame_id;
  Region region;
  bool operator==(const PlacedClaim&) const = default;
};
// Agent id -> its claim, one entry per board agent.
using Placement = std::map<std::string, PlacedClaim>;

// Makes the id of a new claim frame ("ds-" and eight lower-case hex digits by default).
using ClaimIdMaker = std::function<std::string()>;
std::string new_claim_frame_id();

// Whether an agent of this role works on the board: the trimmed, ASCII-lower-cased role is
// empty or one of "design", "layout", "board", "other".
bool board_claim_role(std::string_view role);

// The rectangle of an item; inside a region only when every number of both is finite and the
// geometry module's rect_inside holds.
Region item_rect(const board::BoardItem& item);
bool finite_rect_inside(const Region& rect, const Region& region);

// Places one claim frame per board agent of the team (team order) and saves the board once,
// only when there is at least one. Errors: the account boundary's refusal, the board store's
// load or save error, and Config "claim conflict on fresh nodes: [...]" when two new frames got
// one id. On any error nothing was saved.
[[nodiscard]] std::expected<Placement, AppError> place_claim_placeholders(
    std::string_view project_id, const std::vector<AgentSpec>& team, std::uint64_t generation,
    const ClaimIdMaker& make_id = new_claim_frame_id);

// Fits the owned claim frames around the owned content, inside the region. Success without a
// save when the board or the owned list is empty, when there is no content or when no frame
// changes. Errors: the board store's load or save error; Config for a region that has a value
// that is not finite. The caller holds board::board_write_lock().
[[nodiscard]] std::expected<void, AppError> fit_owned_claim_frame(
    std::string_view project_id, const Region& region, const std::vector<std::string>& owned);

// (agent id, its failures joined by "; ") for every team member with a region, owned items and
// at least one failure, in team order.
std::vector<std::pair<std::string, std::string>> validate_layout_gate(
    const std::vector<board::BoardItem>& items, const ClaimRegistry& registry,
    const std::vector<AgentSpec>& team);

// The ids of the items inside the region, in ascending byte order.
std::set<std::string> snapshot_planned_items(const std::vector<board::BoardItem>& items,
                                             const Region& region);

}  // namespace zorv::subagents
