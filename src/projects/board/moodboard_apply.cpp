/*
 * Puts a moodboard template on a board once per instance id. The outer function parses the
 * arguments and runs the inner one inside the board store's mutation. The inner one derives the
 * item ids from the request and then either recognizes an earlier apply and only reports on it,
 * refuses ids that are in use, or builds the items on a copy of the board. The list of created ids
 * carries the outcome outwards: when it is empty, nothing is saved.
 */
#include "board/moodboard_apply.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/ids.hpp"
#include "core/text_caps.hpp"
#include "moodboard_templates/items.hpp"

namespace zorv::board {

namespace {

namespace mt = moodboard_templates;

// Slack for float rounding in the region check. For a region whose right edge is 500, a group
// ending at 500.005 still counts as inside, one ending at 500.02 does not.
constexpr float kRegionTolerance = 0.01F;
constexpr std::string_view kMoodboardNote =
    "Native editable moodboard. Reference photos were copied; originals were not moved or "
    "deleted. Empty image slots are placeholders.";

std::unexpected<AppError> moodboard_conflict(std::string_view text) {
  return std::unexpected(mt::conflict(std::string(text)));
}

// The id alone does not prove a repeat. The frame must also still be in its group and carry the
// template and instance tags of this request, otherwise the id belongs to a different invocation.
bool is_instance_frame(const BoardItem& item, const mt::Identity& id) {
  return item.kind == "frame" && item.group_id == id.group_id && item.presentation &&
         item.presentation->templateId == id.template_tag &&
         item.presentation->slotId == id.instance_tag;
}

// An identical repeat: the group must still hold exactly the instance's items.
std::expected<MoodboardReceipt, AppError> replay(const Board& board, const mt::Identity& id,
                                                 const std::optional<mt::Bounds>& inner) {
  // Points into board.items, which stays unchanged for the whole call.
  std::vector<const BoardItem*> members;
  std::set<std::string_view> member_ids;
  std::size_t placeholders = 0;
  for (const BoardItem& i : board.items) {
    if (i.group_id != id.group_id) continue;
    members.push_back(&i);
    member_ids.insert(i.id);
    // Counted from the board as it is now, so a slot that has been given a photo since the first
    // apply no longer counts as a placeholder.
    if (i.kind == "photo" && !i.src) ++placeholders;
  }
  const std::vector<std::string> expected = id.expected_ids();
  // The size test catches items added to the group, the id test catches replaced ones. With five
  // expected ids, a group of six fails the first, and a group of five holding one foreign id fails
  // the second.
  const bool complete =
      members.size() == expected.size() &&
      std::all_of(expected.begin(), expected.end(),
                  [&](const std::string& e) { return member_ids.contains(e); });
  if (!complete) {
    return moodboard_conflict(
        "This moodboard instance was partially removed or regrouped. Use a new instanceId.");
  }
  // Computed from the current positions, so a group moved since the first apply is reported where
  // it stands now.
  auto bounds = mt::all_bounds(members);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  // Without a region there is no limit on where the existing group may lie.
  if (inner) {
    const mt::Bounds& r = *inner;
    const mt::Bounds& b = *bounds;
    const bool inside = b.x >= r.x - kRegionTolerance && b.y >= r.y - kRegionTolerance &&
                        b.x + b.w <= r.x + r.w + kRegionTolerance &&
                        b.y + b.h <= r.y + r.h + kRegionTolerance;
    if (!inside) {
      return moodboard_conflict(
          "Existing instance lies outside this worker's region; it cannot be claimed or moved.");
    }
  }
  // The empty fourth field, the created ids, tells the caller that the board needs no save.
  return MoodboardReceipt{id.instance_id, id.group_id, expected, {}, *bounds, placeholders};
}

// Runs only when no item has the group id as its own id. It finds what can remain without the
// frame: slot or connector items, members of the group, or a group entry with no items.
bool collides(const Board& board, const mt::Identity& id) {
  const std::vector<std::string> expected = id.expected_ids();
  const std::set<std::string_view> taken(expected.begin(), expected.end());
  for (const BoardItem& i : board.items) {
    if (taken.contains(i.id) || i.group_id == id.group_id) return true;
  }
  return board.groups.contains(id.group_id) || board.group_meta.contains(id.group_id);
}

}  // namespace

std::expected<MoodboardReceipt, AppError> apply_moodboard_to_board(
    Board& board, const mt::Request& request, const mt::Layout& layout,
    const mt::WorkerRegion& region) {
  auto inner = mt::worker_inner(region);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Without an instanceId a fresh UUID is used, so such a call makes a new moodboard each time
  // instead of repeating one.
  const mt::Identity id =
      mt::make_identity(request, layout, request.instanceId ? *request.instanceId : ids::uuid_v4());
  // Every item id the apply writes (the frame, its slots and connectors) within the id rule of
  // every board write.
  const auto too_long = [](const std::string& item_id) {
    return item_id.size() > text_caps::kMaxIdBytes;
  };
  const auto any_too_long = [&](const std::vector<std::string>& item_ids) {
    return std::any_of(item_ids.begin(), item_ids.end(), too_long);
  };
  if (too_long(id.group_id) || any_too_long(id.slot_item_ids) ||
      any_too_long(id.connector_item_ids)) {
    return std::unexpected(
        mt::bad("instanceId is too long for this template's slot identifiers."));
  }

  // The search goes by id alone, whatever the item's kind, so an unrelated item using this id is
  // answered as a conflict and not overwritten.
  const auto existing = std::find_if(board.items.begin(), board.items.end(),
                                     [&](const BoardItem& i) { return i.id == id.group_id; });
  if (existing != board.items.end()) {
    if (!is_instance_frame(*existing, id)) {
      return moodboard_conflict(
          "instanceId already exists with a different invocation. Use a new instanceId.");
    }
    return replay(board, id, *inner);
  }
  if (collides(board, id)) {
    return moodboard_conflict(
        "instanceId collides with existing Board content. Use a new instanceId.");
  }

  auto made = mt::build_items(board, request, layout, id, region);
  if (!made) return std::unexpected(std::move(made.error()));
  // The changes go into a copy that replaces the board only after validate_board accepts it.
  // Editing the board directly would leave a half-applied moodboard behind on a validation error.
  Board next = board;
  for (BoardItem& item : made->items) next.items.push_back(std::move(item));
  const std::string& title = request.label ? *request.label : layout.name;
  next.groups[id.group_id] = "gray";
  next.group_meta[id.group_id] = types::GroupMeta{.title = title, .title_size = "m"};
  if (auto ok = validate_board(next); !ok) return std::unexpected(std::move(ok.error()));
  board = std::move(next);
  const std::vector<std::string> expected = id.expected_ids();
  return MoodboardReceipt{id.instance_id, id.group_id, expected, expected, made->target,
                          made->placeholders};
}

std::expected<nlohmann::json, AppError> apply_moodboard(std::string_view project_id,
                                                        const nlohmann::json& arguments,
                                                        const nlohmann::json& payload,
                                                        const mt::WorkerRegion& region) {
  auto parsed = mt::parse(arguments, payload);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Rejects a bad region before the board store is involved. The inner function tests it again
  // because it can also be called on its own.
  if (auto inner = mt::worker_inner(region); !inner) {
    return std::unexpected(std::move(inner.error()));
  }
  // Filled inside the callback. Every path that leaves it empty throws and returns from the catch,
  // so the reads below always find a value.
  std::optional<MoodboardReceipt> receipt;
  Board after;
  try {
    after = mutate_board_with_snapshot(project_id, [&](Board& board) {
      auto r = apply_moodboard_to_board(board, parsed->request, parsed->layout, region);
      // The callback's result only says whether to save, so an error has to leave it as an
      // exception. The catch below turns it back into a returned error, together with AppErrors
      // thrown by the board store itself.
      if (!r) throw std::move(r.error());
      receipt = std::move(*r);
      return !receipt->created_item_ids.empty();
    });
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  nlohmann::json out = nlohmann::json::object();
  out["fileId"] = project_id;
  out["templateId"] = std::string(mt::kTemplatePrefix) + parsed->layout.id;
  out["instanceId"] = receipt->instance_id;
  out["groupId"] = receipt->group_id;
  out["itemIds"] = receipt->item_ids;
  out["createdItemIds"] = receipt->created_item_ids;
  // Always empty, because an apply appends items and does not edit existing ones.
  out["updatedItemIds"] = nlohmann::json::array();
  out["bounds"] = json::to_value(receipt->bounds);
  out["version"] = after.version;
  out["updatedAt"] = after.updated_at;
  out["placeholderCount"] = receipt->placeholder_count;
  out["board"] = json::to_value(after);
  out["note"] = kMoodboardNote;
  return out;
}

}  // namespace zorv::board
