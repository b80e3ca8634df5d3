/*
 * Decides whether the thing an undo action would touch still exists, and puts board item statuses
 * back as one all-or-nothing step. target_gone picks one check by action name; the check reads ids
 * from the payload, loads the matching store afresh and compares. A missing or mistyped key counts
 * as gone in these checks, since nothing can then be looked up. restore_board_status_cas works on
 * its own loaded copy of the board and saves once at the end, so each early return leaves the
 * stored board as it was. No state is kept between calls.
 */
#include "undo/undo_targets.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/error.hpp"
#include "directions/directions_store.hpp"
#include "planner/planner.hpp"
#include "registry/tags.hpp"
#include "shotlist/store.hpp"

namespace zorv::undo::chat_undo {

namespace {

using Json = nlohmann::json;

// The statuses a board item can carry: the review statuses and the client's pick.
constexpr std::array<std::string_view, 5> kBoardStatuses = {"approved", "denied", "review",
                                                            "maybe", "pick"};

// The pointer leads into `payload` and is valid only as long as that object is. A key that holds
// JSON null still gives a non-null pointer, which lets callers tell "no status" from "not named".
const Json* member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Null covers three cases alike: no object, no such key, or a value of another type. Callers need
// just one test before they dereference.
const std::string* string_member(const Json& payload, std::string_view key) {
  const Json* v = member(payload, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The strings of an array member, or none when the member is not an array.
std::optional<std::vector<std::string>> strings_member(const Json& payload, std::string_view key) {
  const Json* v = member(payload, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *v) {
    // Elements of other kinds are dropped rather than failing the whole list: ["a", 3] gives
    // {"a"}, and [3] gives an empty list, which the callers treat like a missing one.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// One shared id is enough: wanted {"a", "b"} against have {"b", "c"} is true. An empty `wanted`
// gives false.
bool contains_any(const std::vector<std::string>& wanted, const auto& have) {
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(have.begin(), have.end(), w) != have.end();
  });
}

bool untag_gone(const std::string& project_id, const Json& payload) {
  // The tags are loaded before the payload is looked at, so a store error surfaces even when the
  // payload alone would have answered gone.
  const registry::user_tags::TagData tags = registry::user_tags::load(project_id);
  const Json* revision = member(payload, "expected_assignment_revision");
  // Integers only: 2.0 and -1 are not revisions.
  if (!revision || !(revision->is_number_unsigned() ||
                     (revision->is_number_integer() && revision->get<std::int64_t>() >= 0))) {
    return true;
  }
  const std::string* filename = string_member(payload, "filename");
  if (!filename) return true;
  static const std::vector<std::string> kNone;
  auto assigned = tags.assignments.find(*filename);
  // A file without an entry counts as having no tags. The empty vector is static because `have` is
  // a reference and needs something that outlives this statement.
  const std::vector<std::string>& have = assigned == tags.assignments.end() ? kNone : assigned->second;
  const auto ids = strings_member(payload, "tag_ids");
  if (!ids || ids->empty()) return true;
  // Still worth undoing while at least one of the named tags is on the file; gone once the last of
  // them has been taken off.
  return !contains_any(*ids, have);
}

std::vector<std::string> shot_ids(const types::Shotlist& list) {
  std::vector<std::string> out;
  out.reserve(list.shots.size());
  for (const types::Shot& s : list.shots) out.push_back(s.id);
  return out;
}

bool remove_shots_gone(const std::string& project_id, const Json& payload) {
  const std::vector<types::Shotlist> lists = shotlist::load(project_id);
  const std::string* list_id = string_member(payload, "list_id");
  // Without a usable list_id the search is skipped and `list` is set to the end iterator, so the
  // one test below covers both "not named" and "not found".
  auto list = list_id ? std::find_if(lists.begin(), lists.end(),
                                     [&](const types::Shotlist& l) { return l.id == *list_id; })
                      : lists.end();
  if (list == lists.end()) return true;
  // When the action also created the list, the list itself is the target. Its existence settles
  // the answer, even if shot_ids is empty or those shots have left it. Only a real boolean true
  // counts.
  if (const Json* created = member(payload, "created_list"); created && created->is_boolean() && created->get<bool>()) {
    return false;
  }
  const auto ids = strings_member(payload, "shot_ids");
  if (!ids || ids->empty()) return true;
  return !contains_any(*ids, shot_ids(*list));
}

bool restore_shot_gone(const std::string& project_id, const Json& payload) {
  const std::vector<types::Shotlist> lists = shotlist::load(project_id);
  const std::string* list_id = string_member(payload, "list_id");
  const std::string* shot_id = string_member(payload, "shot_id");
  if (!list_id || !shot_id) return true;
  // Both ids have to match within the same list: a shot of that id in another list does not keep
  // the target alive. A list that was deleted therefore also answers gone.
  return std::none_of(lists.begin(), lists.end(), [&](const types::Shotlist& l) {
    return l.id == *list_id &&
           std::any_of(l.shots.begin(), l.shots.end(),
                       [&](const types::Shot& s) { return s.id == *shot_id; });
  });
}

bool direction_gone(const std::string& project_id, const Json& payload) {
  const std::vector<directions_store::DirectionArtifact> looks =
      directions_store::list_directions(project_id);
  const std::string* id = string_member(payload, "direction_id");
  if (!id) return true;
  return std::none_of(looks.begin(), looks.end(),
                      [&](const directions_store::DirectionArtifact& a) { return a.id == *id; });
}

// Shared by the single-item check and the status check, so both mean the same by "on the board":
// an exact id match.
bool on_board(const board::Board& b, std::string_view id) {
  return std::any_of(b.items.begin(), b.items.end(),
                     [&](const types::BoardItem& i) { return i.id == id; });
}

bool board_item_gone(const std::string& project_id, const Json& payload) {
  const board::Board b = board::load_board(project_id);
  const std::string* id = string_member(payload, "item_id");
  return !id || !on_board(b, *id);
}

bool planned_post_gone(const Json& payload) {
  const std::string* org = string_member(payload, "org_id");
  const std::string* post = string_member(payload, "post_id");
  // Here the payload is checked before the load, unlike in the project checks, because the org id
  // from the payload is what selects the posts to load.
  if (!org || !post) return true;
  const std::vector<planner::PlannedPost> posts = planner::list(*org);
  return std::none_of(posts.begin(), posts.end(), [&](const planner::PlannedPost& p) {
    auto id = p.find("id");
    // The kind is tested before get_ref, which throws on a value that is not a string. A post
    // without a string id simply never matches.
    return id != p.end() && id->is_string() && id->get_ref<const std::string&>() == *post;
  });
}

bool board_status_gone(const std::string& project_id, const Json& payload) {
  const board::Board b = board::load_board(project_id);
  const Json* prev = member(payload, "prev");
  if (!prev || !prev->is_object() || prev->empty()) return true;
  // The keys of `prev` are item ids. A single one still on the board means there is something to
  // restore: with "a" deleted and "b" present the answer is not gone. The status values are left
  // to restore_board_status_cas.
  for (auto it = prev->begin(); it != prev->end(); ++it) {
    if (on_board(b, it.key())) return false;
  }
  return true;
}

// A status value of a payload: null is no status; none for any other kind.
std::optional<std::optional<std::string>> status_value(const Json& v) {
  // The inner type is spelled out on purpose. Returning std::nullopt here would make the outer
  // optional empty, and "no status" would turn into "not a valid status".
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::nullopt;
}

bool known_status(const std::optional<std::string>& status) {
  return !status ||
         std::find(kBoardStatuses.begin(), kBoardStatuses.end(), *status) != kBoardStatuses.end();
}

}  // namespace

bool target_gone(const std::string& project_id, const std::string& action, const Json& payload) {
  if (action == "untag_asset") return untag_gone(project_id, payload);
  if (action == "remove_shots") return remove_shots_gone(project_id, payload);
  if (action == "restore_shot") return restore_shot_gone(project_id, payload);
  if (action == "delete_direction") return direction_gone(project_id, payload);
  if (action == "delete_board_item") return board_item_gone(project_id, payload);
  if (action == "delete_planned_post") return planned_post_gone(payload);
  if (action == "restore_board_status") return board_status_gone(project_id, payload);
  // Answered without a lookup: for this action the target always counts as gone.
  if (action == "detach_pending_images") return true;
  return false;
}

// Compare-and-set over several items. With prev {"a": "review"} and expected {"a": "approved"}, an
// item now "approved" is set to "review" and saved; one already "review" succeeds without a save;
// one now "denied" makes the whole call answer false.
bool restore_board_status_cas(const std::string& project_id, const Json& payload) {
  const Json* prev = member(payload, "prev");
  const Json* expected = member(payload, "expected");
  if (!prev || !prev->is_object() || !expected || !expected->is_object()) return false;
  board::Board b = board::load_board(project_id);
  bool matched = false;
  bool changed = false;
  // nlohmann::json objects iterate in ascending key order.
  for (auto it = prev->begin(); it != prev->end(); ++it) {
    auto item = std::find_if(b.items.begin(), b.items.end(),
                             [&](const types::BoardItem& i) { return i.id == it.key(); });
    // An item deleted since is skipped and does not block the others. If all named items are gone,
    // `matched` stays false and so does the answer.
    if (item == b.items.end()) continue;
    const auto restore = status_value(it.value());
    // Items handled earlier in the loop may already be changed in `b`, but that is a local copy;
    // leaving before the save drops those changes. The later returns in this loop rely on the
    // same.
    if (!restore) return false;
    const std::optional<std::string> now = item->status;
    // Tested before the known-status and expected checks, so repeating a restore that already took
    // effect succeeds, even when `expected` has no entry for the item.
    if (now == *restore) {
      matched = true;
      continue;
    }
    // Only what a board item can carry is ever written into the board.
    if (!known_status(*restore)) return false;
    auto want = expected->find(it.key());
    if (want == expected->end()) return false;
    const auto expected_now = status_value(*want);
    // Both sides are optionals, so an expected null matches an item that has no status.
    if (!expected_now || now != *expected_now) return false;
    item->status = *restore;
    matched = true;
    changed = true;
  }
  // One save for all items is what makes the restore all-or-nothing.
  if (changed) (void)board::save_board(project_id, b);
  return matched;
}

}  // namespace zorv::undo::chat_undo
