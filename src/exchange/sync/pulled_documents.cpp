/*
 * Takes one pulled change at a time and turns it into a document write, a front-end event or a
 * call to a store's slot. An applier first tests the shape of the change and answers false for one
 * it cannot use, before any lock is taken or anything is written. The replay check then runs as
 * late as possible: the shot-list applier calls it directly under the write lock, while the others
 * hand it on as a callback for the store to run. A refusal by that check travels as an exception,
 * so false and a throw mean different things to the caller. The batch context supplies the
 * workspace, user, registry and replay origin, and guest feedback also records in it which
 * projects' documents changed.
 */
#include "sync/pulled_documents.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "board/board.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "registry/comments.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync/guest_feedback.hpp"
#include "sync/inbox.hpp"
#include "sync/parked_changes.hpp"
#include "sync/pending_changes.hpp"
#include "sync/push.hpp"

namespace zorv::sync {

namespace {

using Json = nlohmann::json;
namespace comments = registry::comments;

const auto& pulled_log() {
  static const auto l = log::logger("zorv_lib::sync");
  return l;
}

bool upsert_with_payload(const RemoteChange& change) {
  return change.op == "upsert" && change.payload.has_value();
}

// The closure holds ctx and change by reference, so it may only be run during the applier call
// that made it; a store that kept it for later would read dead objects. It reports by throwing and
// returns nothing.
std::function<void()> replay_check(const PulledApplyContext& ctx, const RemoteChange& change) {
  return [&ctx, &change] { check_document_replay(ctx.origin, ctx.workspace_id, change); };
}

// Keeps 128 of the digest's 256 bits, as exactly the 32 characters that is_hex32 expects.
std::string hex32(std::string_view text) { return hash::sha256_hex(text).substr(0, 32); }

bool is_hex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// The raw JSON is consulted because it tells an absent key from one sent as null. With a local
// version_no of 3, a pulled {"id":"a"} ends up with 3, while {"id":"a","version_no":null} keeps
// its own value.
void carry_forward_item_fields(std::vector<types::BoardItem>& pulled, const Json& raw_payload,
                               const std::vector<types::BoardItem>& local) {
  // Indexed once each: a board of thousands of items would otherwise be searched per item.
  std::unordered_map<std::string_view, const types::BoardItem*> local_by_id;
  local_by_id.reserve(local.size());
  // The keys are views into the items' own ids, so local must not change while the index is in
  // use. emplace ignores a repeated id, which is what makes the first item win.
  for (const types::BoardItem& item : local) local_by_id.emplace(item.id, &item);
  std::unordered_map<std::string_view, const Json*> raw_by_id;
  if (raw_payload.is_object()) {
    if (const auto items = raw_payload.find("items"); items != raw_payload.end() && items->is_array()) {
      raw_by_id.reserve(items->size());
      for (const Json& raw : *items) {
        if (!raw.is_object()) continue;
        const auto id = raw.find("id");
        if (id == raw.end() || !id->is_string()) continue;
        // get_ref gives the string inside the payload; a copy from get would be a temporary and
        // leave the key view dangling.
        raw_by_id.emplace(id->get_ref<const std::string&>(), &raw);
      }
    }
  }
  for (types::BoardItem& item : pulled) {
    const auto found = local_by_id.find(item.id);
    if (found == local_by_id.end()) continue;
    const types::BoardItem& old = *found->second;
    const auto raw = raw_by_id.find(item.id);
    // An id that was not found in the raw items counts as lacking all the keys, so the four fields
    // then come from the local item.
    const auto lacks = [&](const char* key) {
      return raw == raw_by_id.end() || !raw->second->contains(key);
    };
    if (lacks("version_group_id")) item.version_group_id = old.version_group_id;
    if (lacks("version_no")) item.version_no = old.version_no;
    if (lacks("client_pick")) item.client_pick = old.client_pick;
    if (lacks("presentation")) item.presentation = old.presentation;
  }
}

void apply_board(types::Board& local, types::Board pulled, const Json& raw_payload) {
  // Has to come before the move, which replaces the local items these fields are read from.
  carry_forward_item_fields(pulled.items, raw_payload, local.items);
  local = std::move(pulled);
}

bool apply_pulled_board(PulledApplyContext& ctx, const RemoteChange& change) {
  if (!upsert_with_payload(change)) return false;
  // Parsed before the store is entered, so an unreadable payload never reaches the local board.
  std::expected<types::Board, json::JsonError> pulled = json::from_value<types::Board>(*change.payload);
  if (!pulled) return false;
  (void)board::mutate_silent_checked(change.entity_id, replay_check(ctx, change),
                                     [&](types::Board& local) {
                                       // Moves the parsed board out, so this callback is good for
                                       // one run only. The raw payload is still intact for the key
                                       // lookup.
                                       apply_board(local, std::move(*pulled), *change.payload);
                                       return true;
                                     });
  return true;
}

bool apply_pulled_comments(PulledApplyContext& ctx, const RemoteChange& change) {
  if (!upsert_with_payload(change)) return false;
  std::expected<comments::CommentData, AppError> pulled = comments::read(change.payload->dump());
  if (!pulled) return false;
  // The comments as they were before the write are the baseline for finding new mentions.
  // Detection must also precede the mutation because the callback moves the pulled data away.
  const comments::CommentData stored = comments::load(change.entity_id);
  const std::vector<comments::Comment> mentions = guest_feedback::detect_mentions(
      stored.comments, pulled->comments, ctx.user.id, ctx.user.name);
  (void)comments::mutate_silent_checked(change.entity_id, replay_check(ctx, change),
                                        [&](comments::CommentData& data) {
                                          data = std::move(*pulled);
                                          return true;
                                        });
  // Sent only after the write has returned: when the replay check throws, this loop is not reached
  // and no notice goes out for comments that were not stored.
  for (const comments::Comment& c : mentions) {
    emit_inbox_event("mention", change.workspace_id, change.entity_id, c.id, c.user_name,
                     fmt::format("{} mentioned you: {}", c.user_name,
                                 text::cut_to_chars(c.text, guest_feedback::kNoticeChars)));
  }
  return true;
}

bool apply_pulled_shotlists(PulledApplyContext& ctx, const RemoteChange& change) {
  if (!upsert_with_payload(change)) return false;
  std::expected<std::vector<types::Shotlist>, json::JsonError> lists =
      json::from_value<std::vector<types::Shotlist>>(*change.payload);
  if (!lists) return false;
  // Begun before the lock is taken and held to the end of the function, so it is released after
  // the lock. When it cannot begin, its error is thrown and ends the batch.
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  const std::string file = shotlist::path(change.entity_id);
  std::lock_guard lock(shotlist::write_lock());
  // Asked while the write lock is held, directly before the write, so that no edit taking the same
  // lock can land between the answer and the write.
  check_document_replay(ctx.origin, ctx.workspace_id, change);
  shotlist::write_lists(file, *lists);
  return true;
}

bool apply_pulled_gen_item(PulledApplyContext&, const RemoteChange& change) {
  // The op is not looked at here; the payload's kind decides. Comparing as JSON means a kind that
  // is not a string is simply unequal and does not throw.
  if (!change.payload || !change.payload->is_object()) return false;
  const auto kind = change.payload->find("kind");
  if (kind == change.payload->end() || *kind != "gen_item") return false;
  if (!app_registered()) return false;
  Json item = *change.payload;
  // Replaces a workspace_id the payload may carry with the one of the change itself.
  item["workspace_id"] = change.workspace_id;
  emit_app(kGenItemEvent, item);
  return true;
}

bool apply_pulled_planned_post(PulledApplyContext& ctx, const RemoteChange& change) {
  // A delete may come without a payload; anything else must be an upsert that has one.
  if (change.op != "delete" && !upsert_with_payload(change)) return false;
  // One local copy serves both the test for an empty slot and the call, so the slot called is the
  // one that was tested.
  const StoreIntentSlots slots = store_intent_slots();
  if (change.op == "delete") {
    if (!slots.planner_apply_remote_delete_checked) {
      (void)park_pulled_change(ctx.workspace_id, change);
      return false;
    }
    return slots.planner_apply_remote_delete_checked(ctx.workspace_id, change.entity_id,
                                                     replay_check(ctx, change));
  }
  // Tested apart from the delete slot: either may be empty on its own, and only the kind of change
  // that lacks its slot is parked.
  if (!slots.planner_apply_remote_upsert_checked) {
    (void)park_pulled_change(ctx.workspace_id, change);
    return false;
  }
  // The upsert slot receives the payload without the entity id, whereas a delete is identified by
  // the id alone.
  return slots.planner_apply_remote_upsert_checked(ctx.workspace_id, *change.payload,
                                                   replay_check(ctx, change));
}

// Applying it twice gives the same result as once, so an id that has already been through here is
// not hashed again. For kind "item" the prefix has 7 + 4 + 1 + 32 + 1 = 45 characters and the
// whole id 77. An id carrying another workspace's prefix does not match and is hashed like any
// other.
std::string namespaced_explore_id(std::string_view kind, std::string_view workspace_id,
                                  std::string_view id) {
  const std::string prefix = fmt::format("shared-{}-{}-", kind, hex32(workspace_id));
  // The prefix test must stay first: it ensures that the id is long enough for substr, which
  // throws when the start lies past the end.
  if (id.starts_with(prefix) && is_hex32(id.substr(prefix.size())) && is_portable_contained_id(id))
    return std::string(id);
  return prefix + hex32(id);
}

std::optional<std::string> safe_explore_media_path(std::string_view workspace_id,
                                                   std::string_view media_name) {
  constexpr std::string_view kPrefix = "explorevault--";
  // Only the part after the prefix is tested, "abc" for "explorevault--abc", but the slot is then
  // asked with the full name.
  if (!media_name.starts_with(kPrefix) || !is_portable_contained_id(media_name.substr(kPrefix.size())))
    return std::nullopt;
  const StoreIntentSlots slots = store_intent_slots();
  if (!slots.explore_shared_blob_path) return std::nullopt;
  const std::optional<std::filesystem::path> path =
      slots.explore_shared_blob_path(workspace_id, media_name);
  if (!path) return std::nullopt;
  // The result is placed in a JSON string, which has to be UTF-8, while a path may hold other
  // bytes.
  return text::from_utf8_lossy(path->string());
}

std::optional<std::string> explore_change_refusal(const RemoteChange& change) {
  if (text::trim(change.entity_id).empty()) return "empty entity id";
  // A delete needs nothing beyond a non-blank id, so it leaves before the payload tests.
  if (change.op == "delete") return std::nullopt;
  if (change.op != "upsert") return "unsupported operation";
  if (!change.payload) return "missing payload";
  const auto collection = change.payload->is_object() ? change.payload->find("collection")
                                                      : change.payload->end();
  if (collection == change.payload->end() || !collection->is_object()) return "missing collection";
  // Compared in wire form; this must run before prepare_explore_change replaces the id with the
  // namespaced one.
  const auto id = collection->find("id");
  if (id == collection->end() || !id->is_string() || *id != change.entity_id)
    return "payload id does not match entity id";
  const auto shared = collection->find("shared_with_org");
  // A JSON comparison, so only the boolean true passes; 1 or "true" is refused just like a missing
  // key.
  if (shared == collection->end() || *shared != true) return "collection is not explicitly shared";
  return std::nullopt;
}

std::optional<PreparedExploreChange> prepare_explore_change(std::string_view workspace_id,
                                                            const RemoteChange& change) {
  if (std::optional<std::string> refusal = explore_change_refusal(change)) {
    pulled_log()->warn("rejected explore_collection {} in workspace {}: {}", change.entity_id,
                       workspace_id, *refusal);
    return std::nullopt;
  }
  PreparedExploreChange out;
  out.collection_id = namespaced_explore_id("collection", workspace_id, change.entity_id);
  if (change.op == "delete") return out;
  // Works on a copy, because the change must keep its wire ids and payload.
  Json payload = *change.payload;
  payload["collection"]["id"] = out.collection_id;
  if (auto items = payload.find("items"); items != payload.end() && items->is_array()) {
    Json kept = Json::array();
    for (Json& item : *items) {
      if (!item.is_object()) continue;
      const auto id = item.find("id");
      if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      // Copied out now, since the item's id is overwritten below and the wire id is still needed
      // for sync_wire_id and the hash.
      const std::string wire_id = id->get<std::string>();
      const auto media = item.find("media_name");
      std::optional<std::string> path;
      if (media != item.end() && media->is_string())
        path = safe_explore_media_path(workspace_id, media->get_ref<const std::string&>());
      if (!path) {
        pulled_log()->warn("dropped explore item {} in workspace {} without a portable media name",
                           wire_id, workspace_id);
        continue;
      }
      item["sync_wire_id"] = wire_id;
      item["id"] = namespaced_explore_id("item", workspace_id, wire_id);
      // Replaces whatever list the payload had, so the item belongs only to the namespaced
      // collection.
      item["collection_ids"] = Json::array({out.collection_id});
      item["path"] = *path;
      item["thumb_path"] = nullptr;
      item["project_id"] = nullptr;
      kept.push_back(std::move(item));
    }
    *items = std::move(kept);
  }
  out.payload = std::move(payload);
  return out;
}

bool apply_pulled_explore_collection(PulledApplyContext& ctx, const RemoteChange& change) {
  const StoreIntentSlots slots = store_intent_slots();
  // With an empty slot the change is parked as it was pulled, not in rewritten form, so the
  // namespaced ids and local paths are still to be worked out from it.
  if (!slots.explore_apply_change_checked) {
    // Checked now, so that a refusal is logged once; prepared when the vault can take it, since
    // the media paths are the vault's.
    if (std::optional<std::string> refusal = explore_change_refusal(change)) {
      pulled_log()->warn("rejected explore_collection {} in workspace {}: {}", change.entity_id,
                         ctx.workspace_id, *refusal);
      return false;
    }
    (void)park_pulled_change(ctx.workspace_id, change);
    return false;
  }
  std::optional<PreparedExploreChange> prepared = prepare_explore_change(ctx.workspace_id, change);
  if (!prepared) return false;
  // The slot gets both ids, the wire id of the change and the namespaced local one; for a delete
  // the payload is empty.
  return slots.explore_apply_change_checked(ctx.workspace_id, change.entity_id, change.op,
                                            prepared->collection_id, prepared->payload,
                                            replay_check(ctx, change));
}

namespace {

// The project named before the first ':' (else '/') of an item_ref, when that separator is
// neither its first nor its last character.
std::optional<std::string_view> ref_qualifier(std::string_view ref) {
  // "p1:a/b" gives "p1". In ":x/y" the colon comes first and is passed over, so the slash decides
  // and gives ":x"; "a:" gives none. The result is a view into ref and must not outlive it.
  for (char sep : {':', '/'}) {
    const std::size_t at = ref.find(sep);
    if (at != std::string_view::npos && at != 0 && at + 1 != ref.size()) return ref.substr(0, at);
  }
  return std::nullopt;
}

void add_once(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

}  // namespace

std::optional<std::string> guest_feedback_change_is_authorized(const types::Registry& registry,
                                                               std::string_view workspace_id,
                                                               const RemoteChange& change) {
  if (change.op != "upsert") return "unsupported operation";
  if (!change.payload) return "missing payload";
  const std::expected<guest_feedback::GuestFeedback, std::string> feedback =
      guest_feedback::read_feedback(*change.payload);
  if (!feedback) return "malformed payload";
  if (feedback->id != change.entity_id) return "payload id does not match entity id";
  if (feedback->workspace_id != workspace_id) return "payload workspace does not match pull workspace";
  // Share "s1" accepts only the actor "guest:s1". The empty share is refused separately, since
  // otherwise a bare "guest:" would match it.
  if (feedback->share_id.empty() || change.actor_id != "guest:" + feedback->share_id)
    return "actor is not the server guest for this share";
  // A missing or unqualified item_ref passes, as it names no project that could be checked here.
  if (feedback->item_ref) {
    if (const std::optional<std::string_view> project = ref_qualifier(*feedback->item_ref)) {
      const bool inside =
          is_portable_contained_id(*project) &&
          std::any_of(registry.projects.begin(), registry.projects.end(),
                      [&](const types::Project& p) {
                        // org_id is tested before it is read; a project without one counts as
                        // outside the workspace.
                        return p.id == *project && p.org_id && *p.org_id == workspace_id;
                      });
      if (!inside) return "qualified target project is outside the pull workspace";
    }
  }
  return std::nullopt;
}

bool apply_pulled_guest_feedback(PulledApplyContext& ctx, const RemoteChange& change) {
  if (std::optional<std::string> refusal =
          guest_feedback_change_is_authorized(ctx.registry, ctx.workspace_id, change)) {
    pulled_log()->warn("rejected guest_feedback {} in workspace {}: {}", change.entity_id,
                       ctx.workspace_id, *refusal);
    return false;
  }
  const std::string workspace(ctx.workspace_id);
  // The guard is told the document kind and project by its caller, because the change itself names
  // only the feedback. It reads the pending sources directly instead of through the origin's
  // index, and asks about that one document, not the whole project.
  const guest_feedback::Guard guard = [&](std::string_view kind, std::string_view project_id) {
    // Built inside the check: it runs under the document's lock.
    std::expected<PendingPaths, AppError> paths = PendingPaths::for_workspace(workspace);
    if (!paths) throw std::move(paths.error());
    if (has_pending_change_at(*paths, workspace, kind, project_id, false))
      throw AppError::config("Guest replay is waiting for pending local document edits");
  };
  const std::optional<guest_feedback::GuestApplied> applied =
      guest_feedback::apply_change_checked(change.op, change.payload, guard);
  // No result means no document is marked as changed and no inbox event is sent.
  if (!applied) return false;
  // The three flags are independent, so one piece of feedback can mark its project in several
  // lists, though at most once in each.
  if (applied->comments_changed) add_once(ctx.applied.comment_projects, applied->project_id);
  if (applied->board_changed) add_once(ctx.applied.board_projects, applied->project_id);
  if (applied->shotlists_changed) add_once(ctx.applied.shotlist_projects, applied->project_id);
  emit_inbox_event(guest_feedback::inbox_kind(applied->kind), change.workspace_id,
                   applied->project_id, applied->target, applied->author, applied->message);
  // A mention comes in addition to the event above, so feedback naming the user produces two.
  if (applied->text && guest_feedback::text_mentions(*applied->text, ctx.user.name)) {
    // The guest's text is unbounded; a notice quotes as much of it as a comment mention does.
    emit_inbox_event("mention", change.workspace_id, applied->project_id, applied->target,
                     applied->author,
                     fmt::format("{} mentioned you: {}", applied->author,
                                 text::cut_to_chars(*applied->text, guest_feedback::kNoticeChars)));
  }
  return true;
}

// The entries are plain functions without state of their own; what they need to know about a batch
// reaches them through the context argument.
PulledAppliers pulled_store_appliers() {
  PulledAppliers a;
  a.board = apply_pulled_board;
  a.comments = apply_pulled_comments;
  a.shotlists = apply_pulled_shotlists;
  a.planned_post = apply_pulled_planned_post;
  a.explore_collection = apply_pulled_explore_collection;
  a.guest_feedback = apply_pulled_guest_feedback;
  a.gen_item = apply_pulled_gen_item;
  return a;
}

}  // namespace zorv::sync
