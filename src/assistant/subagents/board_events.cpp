/*
 * Tells the window about board changes and fits the items an agent created into that agent's part
 * of the board. The settlement widens the created ids to whole groups, measures them against a
 * home region, relocates and saves the board if any lies outside, then records the claims and fits
 * the frame. The group expansion is shared by the measuring and the moving, so both work on the
 * same set for the same board. The remaining functions derive a size-limited text snapshot and
 * per-agent note requirements without changing anything.
 */
#include "subagents/board_events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "subagents/claim_placement.hpp"
#include "subagents/roles.hpp"
#include "subagents/team_records.hpp"

namespace zorv::subagents::board_events_internal {

// One item of the worker snapshot. The rectangle is the item's floats widened, so the writer
// prints every digit of the widened value (0.1f as 0.10000000149011612) and 120 as 120.0.
// Members in ascending byte order of their keys.
struct SnapshotEntry {
  double h = 0;
  std::string id;
  std::string kind;
  double w = 0;
  double x = 0;
  double y = 0;
};

}  // namespace zorv::subagents::board_events_internal

template <> struct zorv::json::Describe<zorv::subagents::board_events_internal::SnapshotEntry> {
  using Entry = zorv::subagents::board_events_internal::SnapshotEntry;
  static constexpr std::string_view name = "SnapshotEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("h", &Entry::h), field("id", &Entry::id), field("kind", &Entry::kind),
      field("w", &Entry::w), field("x", &Entry::x), field("y", &Entry::y));
};

namespace zorv::subagents {
namespace {

using board_events_internal::SnapshotEntry;

constexpr float kRelocateGrid = 20.0F;
constexpr float kRelocateMargin = 20.0F;
constexpr float kRelocateTitleBand = 52.0F;
// Lower bound for the usable room, so the scale stays positive even when the margins are larger
// than the region.
constexpr float kRelocateSmallestRoom = 40.0F;
constexpr float kRelocateSmallestSide = 24.0F;

// The nearest whole number, halves away from zero, of a float.
float events_nearest(float v) { return std::round(v); }

}  // namespace

void emit_board_item_upsert(const shell::AppHandle& app, std::string_view project_id,
                            const std::vector<std::string>& item_ids, std::uint64_t generation) {
  if (item_ids.empty()) return;
  // The named local keeps the account write open until the function returns, which covers both the
  // board load and the emit.
  auto write = account_boundary::begin_write(generation);
  if (!write) return;
  board::Board board;
  try {
    board = board::load_board(project_id);
  } catch (const std::exception&) {
    return;
  }
  const std::unordered_set<std::string_view> wanted(item_ids.begin(), item_ids.end());
  nlohmann::json items = nlohmann::json::array();
  for (const board::BoardItem& item : board.items) {
    if (wanted.contains(item.id)) items.push_back(json::to_value(item));
  }
  if (items.empty()) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["projectId"] = std::string(project_id);
  payload["items"] = std::move(items);
  payload["version"] = board.version;
  payload["updatedAt"] = board.updated_at;
  try {
    app.emit(kBoardItemUpsertEvent, payload);
  } catch (const std::exception&) {
    // The board is already written; a lost event only means the window reloads later.
  }
}

void emit_board_synced(const shell::AppHandle& app, std::string_view project_id,
                       std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["projectId"] = std::string(project_id);
  try {
    app.emit(kBoardSyncedEvent, payload);
  } catch (const std::exception&) {
    // As for the upsert: nothing to undo.
  }
}

// Takes two passes: the first collects group ids, the second collects what belongs to them. With
// frame g1, items a and b in group g1 and a loose item c, the list {a} gives the groups {a, g1}
// and the result {a, b, g1}. Nesting is not followed further: if g1 itself sits in g2, starting
// from a does not bring in g2.
std::vector<std::string> ids_in_created_groups(const std::vector<board::BoardItem>& items,
                                               const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::unordered_set<std::string_view> groups;
  for (const board::BoardItem& item : items) {
    if (!wanted.contains(item.id)) continue;
    // A group's frame has the group's id as its own, so inserting the item's id lets a listed
    // frame pull in its members.
    groups.insert(item.id);
    if (item.group_id) groups.insert(*item.group_id);
  }
  // The ordered set gives both the uniqueness and the ascending order of the result.
  std::set<std::string> out;
  for (const board::BoardItem& item : items) {
    if (groups.contains(item.id) || (item.group_id && groups.contains(*item.group_id)))
      out.insert(item.id);
  }
  return {out.begin(), out.end()};
}

std::vector<std::size_t> created_positions(const std::vector<board::BoardItem>& items,
                                           const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (wanted.contains(items[i].id)) out.push_back(i);
  }
  return out;
}

bool relocate_created_into_region(std::vector<board::BoardItem>& items,
                                  const std::vector<std::string>& created, const Region& home) {
  const std::vector<std::size_t> moving =
      created_positions(items, ids_in_created_groups(items, created));
  if (moving.empty()) return false;
  // Starting from the infinities lets the first item set all four bounds. The early return above
  // guarantees there is at least one item.
  float min_x = std::numeric_limits<float>::infinity();
  float min_y = min_x;
  float max_x = -min_x;
  float max_y = -min_x;
  for (const std::size_t i : moving) {
    const board::BoardItem& item = items[i];
    const float x = item.x;
    const float y = item.y;
    const float right = x + static_cast<float>(item.w);
    const float bottom = y + static_cast<float>(item.h);
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, right);
    max_y = std::max(max_y, bottom);
  }
  // At least one unit each way, so items without extent do not cause a division by zero below.
  const float bw = std::max(max_x - min_x, 1.0F);
  const float bh = std::max(max_y - min_y, 1.0F);
  const float room_w = std::max(home.w - 2 * kRelocateMargin, kRelocateSmallestRoom);
  const float room_h =
      std::max(home.h - (kRelocateTitleBand + kRelocateMargin), kRelocateSmallestRoom);
  // One factor for both axes keeps the layout's proportions. For a home of 400 by 300 the room is
  // 360 by 228; a bounding box of 720 by 400 gives the ratios 0.5 and 0.57, so s is 0.5. The 1.0
  // keeps a small box from being enlarged.
  const float s = std::min({room_w / bw, room_h / bh, 1.0F});
  // Snaps the origin to the grid: home.x = 110 gives 130 / 20 = 6.5, rounded to 7, so ox is 140.
  // Only this origin is snapped; the items keep their scaled offsets from it.
  const float ox = events_nearest((home.x + kRelocateMargin) / kRelocateGrid) * kRelocateGrid;
  const float oy = events_nearest((home.y + kRelocateTitleBand) / kRelocateGrid) * kRelocateGrid;
  for (const std::size_t i : moving) {
    board::BoardItem& item = items[i];
    const float x = item.x;
    const float y = item.y;
    const float w = item.w;
    const float h = item.h;
    // Offsets are measured from the box's corner. With s = 0.5 and ox = 140, an item 100 units
    // right of min_x lands at 190.
    item.x = (x - min_x) * s + ox;
    item.y = (y - min_y) * s + oy;
    // The minimum applies after scaling: a width of 30 at s = 0.5 would be 15 and becomes 24.
    item.w = std::max(w * s, kRelocateSmallestSide);
    item.h = std::max(h * s, kRelocateSmallestSide);
  }
  return true;
}

std::expected<void, AppError> settle_send_to_board_pins(std::string_view project_id,
                                                        ClaimRegistry& registry,
                                                        std::string_view agent,
                                                        const std::vector<std::string>& created) {
  if (created.empty()) return {};
  // home_key and home must stay a pair: when the agent has no region, both are taken from the
  // preferred home. The claims and the frame fit then go to that home's owner, not to the calling
  // agent.
  std::string home_key(agent);
  std::optional<Region> home = registry.region_of(agent);
  if (!home) {
    auto preferred = registry.preferred_board_home();
    if (!preferred) return {};
    home_key = std::move(preferred->first);
    home = preferred->second;
  }

  const std::lock_guard lock(board::board_write_lock());
  // Starts as the plain list, so a failed load leaves the created ids to be claimed without their
  // groups.
  std::vector<std::string> expanded = created;
  try {
    expanded = ids_in_created_groups(board::load_board(project_id).items, created);
  } catch (const AppError&) {
    // Claimed as given: the frame fit below still runs.
  }

  bool outside = false;
  try {
    const board::Board current = board::load_board(project_id);
    // Measures the whole groups, so a group member lying outside is enough to trigger the
    // relocation even if the created item itself is inside.
    outside = !placed_outside_region(expanded, current_rects(current), *home).empty();
  } catch (const AppError&) {
    // No relocation without a board to measure.
  }
  if (outside) {
    try {
      board::Board board = board::load_board(project_id);
      // Gets the unexpanded list because the relocation does its own expansion on the board just
      // loaded.
      if (relocate_created_into_region(board.items, created, *home))
        (void)board::save_board(project_id, board);
    } catch (const AppError& e) {
      // Leaves before the claims are added, so the registry never records items whose relocation
      // failed.
      return std::unexpected(e);
    }
  }

  // The claims must come before the fit, which reads them back through claimed_by and covers
  // everything the home's owner holds, not only the new items.
  for (const std::string& id : expanded) registry.add(home_key, id);
  return fit_owned_claim_frame(project_id, *home, registry.claimed_by(home_key));
}

std::string worker_board_snapshot(std::string_view project_id) {
  board::Board board;
  try {
    board = board::load_board(project_id);
  } catch (const std::exception&) {
    return "[]";
  }
  std::vector<SnapshotEntry> entries;
  const std::size_t n = std::min(board.items.size(), kSnapshotItems);
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    board::BoardItem& item = board.items[i];
    // Moves the strings out of the board, which is a local copy and is not read again after this
    // loop.
    entries.push_back({static_cast<double>(static_cast<float>(item.h)), std::move(item.id),
                       std::move(item.kind), static_cast<double>(static_cast<float>(item.w)),
                       static_cast<double>(static_cast<float>(item.x)),
                       static_cast<double>(static_cast<float>(item.y))});
  }
  // The limit applies to the finished JSON text, so a snapshot that was cut may end in the middle
  // of an entry and is meant for reading, not parsing.
  return summarize_text(json::to_compact(entries), kSnapshotChars);
}

std::map<std::string, BoardNoteRequirement> board_note_requirements(
    const std::optional<BoardNoteRequirement>& requirement,
    const std::vector<AgentRunState>& states) {
  std::map<std::string, BoardNoteRequirement> out;
  if (!requirement) return out;
  for (const AgentRunState& state : states) {
    // The role is compared after pipeline_role has mapped it, not as it is spelled in the spec.
    if (pipeline_role(state.spec.role) != "board") continue;
    // Only the baseline comes from the session's requirement; the created ids are the agent's own,
    // so one agent's items do not count for another.
    out.insert_or_assign(state.spec.id, BoardNoteRequirement{requirement->baseline, state.created});
  }
  return out;
}

}  // namespace zorv::subagents
