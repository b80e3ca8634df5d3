#pragma once
// Applying one pulled batch of a workspace (apply_batch_owned): changes of other workspaces are
// dropped, registry changes are checked against their tenant envelope (refusals set aside once
// in the pull quarantine, logged and announced every time), the pending-change and own-echo
// checks run, each change goes to its applier (registry rows to the registry merge, documents
// and items to the appliers installed with set_pulled_appliers), and the registry and the field
// stamps are committed once at the end; superseded local fields are announced after that.
//
// The caller holds the registry ownership lock and an account write; the batch takes the board,
// comments and shot-list write locks itself (in that order, before anything is loaded) when it
// deletes a project. Lock order everywhere: registry ownership, board, comments, shot list.
// Failures are AppError, thrown; registry rows and stamps are then as they were, while document
// writes of earlier changes stay.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "store/identity.hpp"
#include "sync/applied.hpp"
#include "sync/pending_changes.hpp"
#include "sync/wire.hpp"
#include "types/free_json.hpp"
#include "types/registry.hpp"

namespace zorv::sync {

// True when the id is within the id cap every command holds ids to (text_caps::check_id), a
// safe segment without a backslash, one plain path component, and unchanged by
// fsutil::to_safe_segment: a name every platform stores as given and every command takes.
bool is_portable_contained_id(std::string_view id);

// The refusal of a registry change, or none (also for every other entity type). `registry` is
// the batch's registry as it stands, `workspace_id` the pulled workspace.
std::optional<std::string> validate_registry_change(const types::Registry& registry,
                                                    std::string_view workspace_id,
                                                    const RemoteChange& change);

// The refusal of a pulled batch while this device has a queued change of one of its rows: the
// pull waits until the outbox was pushed.
inline constexpr std::string_view kWaitingForPendingLocalEdits =
    "Sync replay is waiting for pending local edits";

// One refused pulled registry change, as set aside.
struct PullQuarantineRecord {
  std::string entity_id;
  std::string entity_type;
  std::string op;
  // A row that was kept before its id was refused and moved here at start-up: the row as it was.
  std::optional<types::FreeJson> payload;
  std::string quarantined_at;  // RFC 3339
  std::string reason;
  std::int64_t seq = 0;
  std::string workspace_id;
  bool operator==(const PullQuarantineRecord&) const = default;
};

}  // namespace zorv::sync

template <> struct zorv::json::Describe<zorv::sync::PullQuarantineRecord> {
  using T = zorv::sync::PullQuarantineRecord;
  static constexpr std::string_view name = "PullQuarantineRecord";
  static constexpr auto fields = ::zorv::json::field_table(
      field("entity_id", &T::entity_id), field("entity_type", &T::entity_type),
      field("op", &T::op), field("payload", &T::payload, OmitWhenAbsent()),
      field("quarantined_at", &T::quarantined_at),
      field("reason", &T::reason), field("seq", &T::seq),
      field("workspace_id", &T::workspace_id));
};

namespace zorv::sync {

inline constexpr std::string_view kPullQuarantineSuffix = ".pull-quarantine";

// The quarantine file name of a change: lower-case hex of SHA-256 over the SHA-256 of seq (8
// bytes, big endian), the entity type, one zero byte and the entity id; then ".json".
std::string pull_quarantine_file_name(std::int64_t seq, std::string_view entity_type,
                                      std::string_view entity_id);
// sync_dir() / "<workspace>.pull-quarantine"; Io error for an unsafe workspace id.
std::filesystem::path pull_quarantine_dir(std::string_view workspace_id);

// What a document or item applier sees of its batch.
struct PulledApplyContext {
  std::string_view workspace_id;
  const types::Registry& registry;  // the batch's registry as it stands
  const ReplayOrigin& origin;
  const identity::User& user;       // read once per batch
  Applied& applied;                 // for appliers that record more than the batch does
};
// Answers whether the change was applied; throws AppError to end the batch.
using PulledApplier = std::function<bool(PulledApplyContext&, const RemoteChange&)>;

// The appliers of the pulled entity types that are not registry rows. The batch counts an
// applied change and records the project id of a board, comments or shot-list change and the
// planner and explore flags; a guest-feedback applier records its own project lists. A change
// whose type has no applier installed fails the batch (Config "no applier for pulled <type>"),
// so that nothing is skipped for good before its store can take it.
struct PulledAppliers {
  PulledApplier board;
  PulledApplier comments;
  PulledApplier shotlists;
  PulledApplier planned_post;
  PulledApplier explore_collection;
  PulledApplier guest_feedback;
  PulledApplier gen_item;
};
// Installs the appliers; answers the previous ones.
PulledAppliers set_pulled_appliers(PulledAppliers appliers);

// Applies `batch` (changes of the workspace in pull order; a run of registry changes or one
// other change) and answers what it applied. The caller holds the registry ownership lock and
// an account write. Errors: the loads', "Sync replay is waiting for pending local edits"
// (Config), the replay checks', the quarantine write's, an applier's, the commit's ("sync field
// stamps changed during apply for <key>; retry the pull", "Local state changed during registry
// replay; retrying").
Applied apply_batch_owned(std::string_view workspace_id, std::span<const RemoteChange> batch,
                          const ReplayOrigin& origin);

// Test hook: runs after the batch's loads and before its commit (none: nothing).
void set_before_batch_commit_for_testing(std::function<void()> hook);

}  // namespace zorv::sync
