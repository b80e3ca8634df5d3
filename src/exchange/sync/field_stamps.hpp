#pragma once
// Field stamps: per entity and per top-level field (and per hold entry of a talent), when the
// field last changed on this device and the compact JSON text it had then, kept in
// activity/field-stamps.json. Outgoing payloads of synchronised entities carry these times under
// "_stamps" so that a pulling device can merge them field by field; pulled rows and thread
// indexes are committed together with their stamps through the stamp-commit journal
// (activity/registry-stamp-commit.json), which every holder of the stamp lock replays first.
//
// The stamp lock is the one behind registry::neighbours().stamps (sync::registry_services
// answers it with store_mutex()), one lock in the process; the *_unlocked functions expect the
// caller to hold it. Lock order: the registry ownership lock and the chat store lock before this
// one; while it is held only the registry intent journal's lock may be taken.
// The local-mutation counter is registry::local_mutation_revision(): raised only under the stamp
// lock, by every local change that a running sync apply must not overwrite.
// Failures are AppError, thrown.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "types/registry.hpp"

namespace zorv::sync::field_stamps {

struct FieldStamp {
  std::string at;  // RFC 3339
  std::string v;   // compact JSON of the value when stamped ("null" for a hold tombstone)
  bool local = false;
  bool operator==(const FieldStamp&) const = default;
};

// Stamp key ("title", or "holds.<project id>" for a talent's hold entry) to stamp.
using FieldMap = std::map<std::string, FieldStamp>;

struct StampStore {
  std::map<std::string, FieldMap> entities;  // "<entity type>:<entity id>"
  bool operator==(const StampStore&) const = default;
};

// The stamp lock itself, created on first use and never destroyed. Take it through
// registry::neighbours().stamps->lock_store(), so that the project store and this module share
// whichever lock is installed.
std::mutex& store_mutex();

// <data root>/activity/field-stamps.json
std::filesystem::path store_path();
// An absent file is an empty store, unless backups of it exist (then Io invalid data "<path> is
// missing while older safety evidence exists"). A file without "entities" is an empty store and
// other top-level members are ignored; a stamp without "at", "v" or "local", with a member twice
// or of the wrong type fails the whole file as a Json error.
StampStore load_unlocked();
// Compact JSON, written atomically.
void save_unlocked(const StampStore& store);

// Takes the stamp lock and adds one to the local-mutation counter. Never fails.
void note_local_mutation() noexcept;

namespace detail {
// The stamp lock, taken, after a pending commit was replayed and the counter was found equal to
// `expected`; else the replay's error, or Config "Local state changed during sync snapshot apply;
// retrying full replay".
std::unique_lock<std::mutex> enter_local_mutation_fence(std::uint64_t expected);
// The stamp lock, taken, after a pending commit was replayed (its error is thrown).
std::unique_lock<std::mutex> lock_and_replay();
}  // namespace detail

// Runs `step` once under the stamp lock when no local mutation happened since the counter read
// `expected`, and answers its result unchanged (a throwing step throws through). A failed replay
// or a moved counter throws before the step runs.
template <class Step>
std::invoke_result_t<Step&> with_local_mutation_fence(std::uint64_t expected, Step&& step) {
  auto lock = detail::enter_local_mutation_fence(expected);
  return step();
}

// Runs `op` under the stamp lock after a pending commit was replayed (whose error is thrown
// before `op` runs) and answers its result. Every read and write of a thread index under the data
// root goes through it. Call it inside the chat store lock or with no chat lock at all.
template <class Op>
std::invoke_result_t<Op&> with_registry_io(Op&& op) {
  auto lock = detail::lock_and_replay();
  return op();
}

// Earlier (<0), equal (0) or later (>0): the instants when both texts are RFC 3339 date-times
// (to the nanosecond, offsets applied, any four-digit year), else the bytes (a prefix is
// earlier).
int compare_stamp_times(std::string_view a, std::string_view b);

// Stamps `payload` (an object; anything else is left alone) against `store` at time `now`:
// every top-level member but "_stamps" keeps its stamp time while its value text is unchanged
// and gets `now` otherwise. A talent's "holds" array also stamps each entry under
// "holds.<project_id>"; an entry that left the array becomes a tombstone (`v` "null", local),
// reported until a stamping more than 180 days after it drops it. "_stamps" is set to the times.
// A member without a stamp in `store` is stamped `unstamped_at` when given, else `now`.
void stamp_outgoing(StampStore& store, std::string_view entity_type, std::string_view entity_id,
                    nlohmann::json& payload, std::string_view now,
                    std::optional<std::string> unstamped_at = std::nullopt);

// Under the stamp lock: replays a pending stamp commit, loads the store, stamps a copy of the
// payload at the clock's current time, saves the store, adds one to the local-mutation count and
// only then replaces `payload` with the stamped copy. On a failure `payload`, the store and the
// counter are unchanged.
void try_stamp_outgoing_global(std::string_view entity_type, std::string_view entity_id,
                               nlohmann::json& payload);

// The current registry row of an entity as read, then its stamped copy.
struct StampedRow {
  nlohmann::json row;
  nlohmann::json stamped;
};
// Under the stamp lock: replays, reads the current registry and the entity's row
// (sync_registry_intent::entity_value). Nothing, with no stamp-store I/O and no counter change,
// when there is no row, or its owner ("id" of a workspace, else "org_id") is not `workspace_id`
// or its "created_at" is not `created_at`. Else stamps a copy as try_stamp_outgoing_global does.
std::optional<StampedRow> try_stamp_current_registry_global(std::string_view entity_type,
                                                            std::string_view entity_id,
                                                            std::string_view workspace_id,
                                                            std::string_view created_at);

// One row for try_stamp_current_registry_rows_global: what try_stamp_current_registry_global
// takes.
struct CurrentRowKey {
  std::string_view entity_type;
  std::string_view entity_id;
  std::string_view workspace_id;
  std::string_view created_at;
};
// try_stamp_current_registry_global for each row in order, under one stamp lock, one read of the
// current registry and one load and save of the store: each row is stamped at the clock's time
// when its turn comes and adds one to the local-mutation count. Stops before the first row that
// try_stamp_current_registry_global would answer nothing for; the answer is the stamped rows
// before it (all of them when every row has its match). No store I/O when the answer is empty.
// `republication`: the rows are queued again unchanged (a workspace republished whole), so a
// member never stamped before takes the entity's newest stamp rather than the clock's time.
std::vector<StampedRow> try_stamp_current_registry_rows_global(
    std::span<const CurrentRowKey> rows, bool republication = false);

// Under the stamp lock: replays a pending stamp commit, then loads the store.
StampStore try_load_global();

// Under the stamp lock: drops every stamp of the entity, so that its next outgoing copy stamps
// each field at that moment (a restored row is newer than the delete it undoes). Answers
// whether there were any; a change adds one to the local-mutation count.
bool forget_entity_global(std::string_view entity_type, std::string_view entity_id);

// The outcome of merging a pulled payload.
struct StampMerge {
  nlohmann::json merged;                // the value to apply
  bool changed = false;                 // a member taken from the pulled side differed
  std::vector<std::string> superseded;  // local edits a newer pulled value overwrote
};

// Merges a pulled payload (its per-field times in "_stamps") into the local value member by
// member: each member takes the side with the newer stamp (equal stamps: the greater value
// text), and the entity's stamps in `store` record the outcome. A talent's "holds" merge entry
// by entry when the pulled stamps name a hold key. A pulled value that is not an object passes
// through whole with the store untouched. Never fails; no I/O.
StampMerge merge_incoming(StampStore& store, std::string_view entity_type,
                          std::string_view entity_id, const nlohmann::json* local,
                          const nlohmann::json& incoming, std::string_view now);
// The same for a payload the caller gives up: its values are moved into the merge, and
// `incoming` is left valid but unspecified.
StampMerge merge_incoming(StampStore& store, std::string_view entity_type,
                          std::string_view entity_id, const nlohmann::json* local,
                          nlohmann::json&& incoming, std::string_view now);

// ---- the stamp-commit journal ----------------------------------------------------------------

// The document a commit writes: the whole registry, or a thread index's exact bytes at a path
// relative to the data root.
struct RegistryTarget {
  types::Registry registry;
  bool operator==(const RegistryTarget&) const = default;
};
struct ChatMetadataTarget {
  std::string path;                // relative to the data root, "/" separated
  std::vector<std::uint8_t> data;  // the file's bytes
  bool operator==(const ChatMetadataTarget&) const = default;
};
struct StampCommitTarget {
  std::variant<RegistryTarget, ChatMetadataTarget> value;
  bool operator==(const StampCommitTarget&) const = default;
};
// The journal's content.
struct RegistryStampCommit {
  StampCommitTarget target;
  StampStore stamps;  // the whole store to write after the target
  bool operator==(const RegistryStampCommit&) const = default;
};

// activity/registry-stamp-commit.json under the data root.
std::filesystem::path registry_commit_path();
// A thread index path relative to the data root (plain components, at least three, ending in
// ".threads.json") joined to the data root; else Config "invalid chat metadata target in
// field-stamp commit".
std::filesystem::path chat_metadata_path(const std::filesystem::path& relative);

// Writes `target` and the stamps `next` changed against `base` together through the journal:
// after a crash both or neither are in place, and the next holder of the stamp lock finishes
// the commit. Takes the stamp lock and replays first. Refusals, with nothing written: Config
// "Local state changed during registry replay; retrying" when `expected` is given and the
// local-mutation counter moved; Config "sync field stamps changed during apply for <key>; retry
// the pull" when the stored stamps of an entity that `next` changes moved since `base`.
void commit_target_and_stamps(StampCommitTarget target, const StampStore& base,
                              const StampStore& next, std::optional<std::uint64_t> expected);
// Validates `registry` as a save would (registry::validate_registry_save, without the stamp
// lock), then commits it as a "Registry" target.
void commit_registry_and_stamps(const types::Registry& registry, const StampStore& base,
                                const StampStore& next, std::optional<std::uint64_t> expected);
// Commits a thread index file under the data root: Config "chat metadata target is outside the
// account root" for a path outside it, the target rule's error for a path that is no thread
// index. No expected revision. The caller may hold the chat store lock.
void commit_metadata_and_stamps(const std::filesystem::path& target, std::string_view bytes,
                                const StampStore& base, const StampStore& next);
// Carries out a pending journal: the target (a thread index with its backups, the registry
// unchecked), then the stamps, then removes the journal and flushes its folder. The journal is
// read strictly; an unreadable one stays for a human and its error names the journal's path.
// No journal but backups of it: Io invalid data "<path> is missing while older safety evidence
// exists". The caller holds the stamp lock.
void recover_registry_commit_unlocked();

}  // namespace zorv::sync::field_stamps

template <> struct zorv::json::Describe<zorv::sync::field_stamps::FieldStamp> {
  static void read_json(Reader& r, zorv::sync::field_stamps::FieldStamp& out);
  static void write_json(Writer& w, const zorv::sync::field_stamps::FieldStamp& v);
};
template <> struct zorv::json::Describe<zorv::sync::field_stamps::StampStore> {
  static void read_json(Reader& r, zorv::sync::field_stamps::StampStore& out);
  static void write_json(Writer& w, const zorv::sync::field_stamps::StampStore& v);
};
template <> struct zorv::json::Describe<zorv::sync::field_stamps::StampCommitTarget> {
  static void read_json(Reader& r, zorv::sync::field_stamps::StampCommitTarget& out);
  static void write_json(Writer& w, const zorv::sync::field_stamps::StampCommitTarget& v);
};
template <> struct zorv::json::Describe<zorv::sync::field_stamps::RegistryStampCommit> {
  static void read_json(Reader& r, zorv::sync::field_stamps::RegistryStampCommit& out);
  static void write_json(Writer& w, const zorv::sync::field_stamps::RegistryStampCommit& v);
};
