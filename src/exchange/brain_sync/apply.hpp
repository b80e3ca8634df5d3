#pragma once
// zorv::brain_sync apply: a brain operation pulled from another member, applied to the entity's
// files exactly once. One hold of state_mutex covers the reconcile of the entity's journals, the
// applied test, the apply, the caller's after-apply step, the applied mark and the state save;
// a failure anywhere leaves the operation unacknowledged and the state file as it was, so the
// next delivery applies it again (steps already taken find themselves done).
//
// Locks: apply_and_ack_in takes state_mutex, then (per kind) the entity's feed lock or its
// brain_file_lock. A "clear" runs the brain clear under state_mutex alone (the clear takes the
// feed lock itself), and the default after-apply folds the item into the profile with no lock
// but state_mutex (reconcile_profile takes brain_file_lock). Callers hold the entity's learning
// lock, an account write and the registry ownership lock, and none of the brain locks.
// apply_and_ack_run_in holds state_mutex, the feed lock and the brain_file_lock, in that order,
// for each stretch, and none of them while it applies an operation alone.
// Threads: any thread; everything blocks on file access.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brain_sync/brain_op.hpp"
#include "brain_sync/state.hpp"
#include "core/error.hpp"
#include "types/memory_item.hpp"

namespace zorv::brain_sync {

// Origin of the audit rows this module writes.
inline constexpr std::string_view kRemoteSyncOrigin = "remote-sync";
inline constexpr std::string_view kBrainClearedRemotelyEvent = "brain-cleared-remotely";
inline constexpr std::string_view kBrainClearRefusedEvent = "brain-clear-refused";
inline constexpr std::string_view kClearRefusedOp = "brain_clear_refused";
inline constexpr std::string_view kClearRefusedDetail =
    "clear op carried no valid confirmation marker";

// Runs after a successful apply, before the applied mark; its error leaves the operation
// unacknowledged. Receives the operation and the entity id. Not run for an operation whose
// introduced item was removed here (its id is a tombstone): that item stays out of the brain.
using AfterApply =
    std::function<std::expected<void, AppError>(const BrainOp& op, std::string_view entity_id)>;

// The item a "memory_add" or an "outcome_flip" brings into the feed, when it carries one.
std::optional<types::MemoryItem> introduced_item(const BrainOp& op);

// The after-apply step of the pull: the introduced item (also when the apply changed nothing)
// folded into the entity's profile facts at the live data root.
[[nodiscard]] std::expected<void, AppError> fold_introduced_item(const BrainOp& op,
                                                                 std::string_view entity_id);

// True when the brain changed; false when it did not or the operation had taken effect before.
// The entity id has passed the path-segment check.
[[nodiscard]] std::expected<bool, AppError> apply_and_ack_in(
    const std::filesystem::path& root, std::string_view entity_id, const BrainOp& op,
    const AfterApply& after_apply = fold_introduced_item);

// The kinds apply_and_ack_run_in applies in memory: "memory_add", "memory_remove", "fact_set",
// "fact_pin" and "fact_unpin".
bool applies_in_runs(std::string_view kind);

struct RunOutcome {
  std::vector<bool> changed;                             // per operation, as apply_and_ack_in
  std::vector<std::optional<types::MemoryItem>> folded;  // per operation: the item it folded in
};

// Operations of one entity, all of kinds applies_in_runs, applied in order with the results of
// apply_and_ack_in with fold_introduced_item called for each in turn (feed, removal log, profile
// facts and state alike), but in stretches: one hold of state_mutex, the feed lock and the
// brain_file_lock, one read of the state, the feed and the profile, the changes in memory, then
// one write of the feed (an append when the stretch only added rows), one save of the profile and
// last one save of the state with every applied mark. An add that would take the feed past its
// cap, and a removal past the cap, are applied alone through apply_and_ack_in; a removal of a row
// the stretch added starts the next stretch. A crash before a stretch's state save leaves its
// operations unmarked: the next delivery applies them again in order, which ends as one
// application would. At a root other than the live data root every operation goes through
// apply_and_ack_in. On an error the operations of the stretches saved before it stay applied.
[[nodiscard]] std::expected<RunOutcome, AppError> apply_and_ack_run_in(
    const std::filesystem::path& root, std::string_view entity_id, std::span<const BrainOp> ops);

// The operation applied to the entity's files under `root`; tombstones go into `state` (in
// memory only). True when the brain changed. The caller holds state_mutex. Kinds this code does
// not know, and operations missing the field their kind needs, change nothing and succeed.
[[nodiscard]] std::expected<bool, AppError> apply_op_in_fallible(const std::filesystem::path& root,
                                                                 std::string_view entity_id,
                                                                 const BrainOp& op,
                                                                 BrainSyncState& state);

}  // namespace zorv::brain_sync
