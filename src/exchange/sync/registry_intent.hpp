#pragma once
// Registry intents: the write-ahead journal of registry rows on their way to the outbox
// ("activity/registry-pending-upserts.json") and the questions the sync journals ask of
// registry rows. Before a registry save each changed owned row gets one intent; once the row is
// in the outbox its intent goes; intents whose save happened but whose row never reached the
// outbox are found again by a recovery pass.
//
// An intent is committed against a registry when the registry holds its row and the row's JSON
// form equals its `raw`; an uncommitted one (a save that never happened, or a row changed since)
// is dropped whenever the journal is filtered with `committed`. One (org_id, kind, entity_id)
// has at most two intents with different `raw`: the one saved but not yet published, and the
// one prepared for the save in progress.
//
// Failures are AppError Io (invalid data) with a fixed text, thrown; JSON reading errors are
// AppError Json. Nothing here mends a journal that fails to read: every read fails alike until
// it is repaired or removed by hand.
//
// Threads: any thread. journal_mutex() guards every read-modify-write of the journal; it is the
// innermost lock of the registry path (it may be taken under the registry ownership lock or the
// field-stamp store lock, and nothing is taken under it). read_intents_at and write_intents do
// not take it: their callers hold it across read, change and write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "types/registry.hpp"

namespace zorv::sync_registry_intent {

struct Intent {
  std::string org_id;     // the owning workspace: a workspace's own id, else the row's org_id
  std::string kind;       // "workspace", "client", "project" or "talent"
  std::string entity_id;  // the row's id
  nlohmann::json raw;     // the row's JSON form as the registry holds it after the save
};

}  // namespace zorv::sync_registry_intent

template <> struct zorv::json::Describe<zorv::sync_registry_intent::Intent> {
  using T = zorv::sync_registry_intent::Intent;
  static constexpr std::string_view name = "Intent";
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields = ::zorv::json::field_table(
      field("org_id", &T::org_id), field("kind", &T::kind), field("entity_id", &T::entity_id),
      field("raw", &T::raw));
};

namespace zorv::sync_registry_intent {

// The process-wide journal lock.
std::mutex& journal_mutex();

// <data root>/activity/registry-pending-upserts.json
std::filesystem::path journal_path();

// The intents of a journal file in file order; a missing file has none. Each passes
// validate_intent, then the slots are checked ("invalid registry intent slots").
std::vector<Intent> read_intents_at(const std::filesystem::path& path);

// Writes the journal of journal_path() durably (folders included); an empty list removes it.
void write_intents(const std::vector<Intent>& intents);

// Ids are safe segments, the kind is known, `raw` is exactly its record's own JSON form with
// `entity_id` for id and `org_id` for owner ("retargeted registry intent" otherwise).
void validate_intent(const Intent& intent);

// The owner of a row's JSON value: a workspace's `id` (required), else its `org_id` (null or
// missing: none). Other JSON types fail with "invalid registry intent owner".
std::optional<std::string> owner(std::string_view kind, const nlohmann::json& value);

// The row of `kind` ("workspace", "client", "project", "talent") with id `entity_id` in its
// record's JSON form (members in ascending key order), or nothing when there is none. The id is
// checked first (fsutil::safe_segment's "Invalid name" error), then the kind ("invalid registry
// intent kind"); a second row with the id fails with "duplicate registry entity identity".
std::optional<nlohmann::json> entity_value(const types::Registry& registry, std::string_view kind,
                                           std::string_view entity_id);

// The intents committed against `registry`, in their order; a row now owned by another
// workspace fails with "registry intent owner changed".
std::vector<Intent> committed(std::vector<Intent> intents, const types::Registry& registry);

// True when the journal at `path` holds an intent of this row committed against the current
// registry. The lock is held for the read only, not while the registry loads.
bool has_pending_at(const std::filesystem::path& path, std::string_view org_id,
                    std::string_view kind, std::string_view entity_id);

// True while the journal exists (a symbolic link is not followed).
bool has_recovery_evidence();

// Before a registry save replaces `current` with `next`: keeps the intents still committed
// against `current` and appends one intent per owned row that `next` adds or changes
// (workspaces, clients, projects, talent, each in list order). Refuses rows without a usable id
// ("invalid registry entity id", "duplicate registry entity identity", the safe-segment error)
// and a changed owned row that would move to another workspace ("registry intent cannot
// retarget an owned entity"). The journal is written even when nothing changed; on a refusal it
// is left as it was. Takes journal_mutex() for its whole run.
void prepare(const types::Registry& current, const types::Registry& next);

// Drops the intent of this row whose raw equals `value` (the row as the registry holds it, not a
// stamped copy) once its upsert is in the outbox. `value` must make a valid intent; the journal
// is written back even when no intent matched.
void published(std::string_view org_id, std::string_view kind, std::string_view entity_id,
               const nlohmann::json& value);

// The recovery pass: under an account write for `generation` and the registry ownership lock,
// drops the intents not committed against the current registry, then queues each committed row
// through its kind's fallible queueing (sync/registry_publication.hpp) and drops its intent.
// Answers how many were queued; a row that nothing queued (sync not configured) keeps its
// intent. The first error ends the pass and the intents not yet handled stay.
std::size_t reconcile_pending_at(std::uint64_t generation);

}  // namespace zorv::sync_registry_intent
