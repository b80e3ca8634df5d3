#pragma once
// The appliers of pulled changes that are not registry rows, as installed into the batch's route
// table (pulled_store_appliers): whole project documents (board, comments, shot lists) written
// silently under their locks after the replay check, generated items handed to the front end,
// guest feedback checked and applied once, and planned posts and explore collections handed to
// their stores' slots, or parked while a slot is empty.
//
// Nothing written here queues an outgoing change or records an intent. Appliers throw AppError
// to end the batch; what earlier changes wrote stays written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sync/batch_apply.hpp"
#include "types/board_records.hpp"

namespace zorv::sync {

inline constexpr std::string_view kGenItemEvent = "zorv://gen-item";

// Copies version_group_id, version_no, client_pick and presentation from the first local item of
// the same id into each pulled item, unless the pulled item's raw JSON (the first object of that
// id in the payload's "items") holds the key, even as null. A pulled item without a local
// counterpart keeps its fields.
void carry_forward_item_fields(std::vector<types::BoardItem>& pulled,
                               const nlohmann::json& raw_payload,
                               const std::vector<types::BoardItem>& local);
// `local` becomes `pulled` with the local fields carried forward.
void apply_board(types::Board& local, types::Board pulled, const nlohmann::json& raw_payload);

bool apply_pulled_board(PulledApplyContext& ctx, const RemoteChange& change);
bool apply_pulled_comments(PulledApplyContext& ctx, const RemoteChange& change);
bool apply_pulled_shotlists(PulledApplyContext& ctx, const RemoteChange& change);
bool apply_pulled_gen_item(PulledApplyContext& ctx, const RemoteChange& change);
bool apply_pulled_planned_post(PulledApplyContext& ctx, const RemoteChange& change);
bool apply_pulled_explore_collection(PulledApplyContext& ctx, const RemoteChange& change);
bool apply_pulled_guest_feedback(PulledApplyContext& ctx, const RemoteChange& change);

// "shared-<kind>-<W>-<I>": W and I the first 32 lower-case hex digits of SHA-256 of the workspace
// id and of the id; an id already in that form for the workspace (hex of either case, portable)
// is kept as it is.
std::string namespaced_explore_id(std::string_view kind, std::string_view workspace_id,
                                  std::string_view id);
// The local path of a shared media file ("explorevault--" and a portable id), from the explore
// slot's shared_blob_path; none for any other name or without the slot's answer.
std::optional<std::string> safe_explore_media_path(std::string_view workspace_id,
                                                   std::string_view media_name);

// A change the explore vault may take: the namespaced collection id and the payload rewritten
// (none for a delete).
struct PreparedExploreChange {
  std::string collection_id;
  std::optional<nlohmann::json> payload;
};
// The reason an explore change is refused ("empty entity id", "missing payload", "unsupported
// operation", "missing collection", "payload id does not match entity id", "collection is not
// explicitly shared"), from checks that need no store.
std::optional<std::string> explore_change_refusal(const RemoteChange& change);
// The checks, then the payload rewritten: the collection id namespaced, items without a string
// id dropped silently, items without a portable media name dropped with a warning, kept items
// given their wire id, namespaced id, collection, local path and cleared thumb and project.
// Rejections are logged ("rejected explore_collection <id> in workspace <ws>: <reason>").
std::optional<PreparedExploreChange> prepare_explore_change(std::string_view workspace_id,
                                                            const RemoteChange& change);

// The refusal of a guest feedback change, or none: op, payload, its reading, its id, its
// workspace, the share's guest as actor, and a project qualifier of item_ref inside the
// workspace, in that order.
std::optional<std::string> guest_feedback_change_is_authorized(const types::Registry& registry,
                                                               std::string_view workspace_id,
                                                               const RemoteChange& change);

// Every applier above in its route.
PulledAppliers pulled_store_appliers();

}  // namespace zorv::sync
