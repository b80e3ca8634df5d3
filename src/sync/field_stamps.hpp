#pragma once
// Field stamps: per entity and per top-level field, when the field last changed on this device
// and the compact JSON text it had then, kept in activity/field-stamps.json. Outgoing payloads
// of synchronised entities carry these times under "_stamps" so that a pulling device can merge
// them field by field.
//
// The store lock is the project store's field-stamp lock (registry::neighbours().stamps), one
// lock in the process; the *_unlocked functions expect the caller to hold it. Lock order: the
// chat store lock before this one, never the other way round. Failures are AppError, thrown.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::sync::field_stamps {

struct FieldStamp {
  std::string at;  // RFC 3339
  std::string v;   // compact JSON of the value when stamped
  bool local = false;
  bool operator==(const FieldStamp&) const = default;
};

using FieldMap = std::map<std::string, FieldStamp>;

struct StampStore {
  std::map<std::string, FieldMap> entities;  // "<entity type>:<entity id>"
  bool operator==(const StampStore&) const = default;
};

// <data root>/activity/field-stamps.json
std::filesystem::path store_path();
// An absent file is an empty store, unless backups of it exist (then Io invalid data "<path> is
// missing while older safety evidence exists"). Unparsable content is a Json error.
StampStore load_unlocked();
// Compact JSON, written atomically.
void save_unlocked(const StampStore& store);

// Stamps `payload` (an object; anything else is left alone) against `store` at time `now`:
// every top-level member but "_stamps" keeps its stamp time while its value text is unchanged
// and gets `now` otherwise; the member "_stamps" is set to the times.
void stamp_outgoing(StampStore& store, std::string_view entity_type, std::string_view entity_id,
                    nlohmann::json& payload, std::string_view now);

// Under the store lock: replays a pending stamp commit, loads the store, stamps a copy of the
// payload at the clock's current time, saves the store, adds one to the local-mutation count and
// only then replaces `payload` with the stamped copy. On a failure `payload` is unchanged.
void try_stamp_outgoing_global(std::string_view entity_type, std::string_view entity_id,
                               nlohmann::json& payload);

// Under the store lock: replays a pending stamp commit, then loads the store.
StampStore try_load_global();

// The outcome of merging a pulled payload.
struct StampMerge {
  nlohmann::json merged;                // the value to apply
  bool changed = false;                 // a member taken from the pulled side differed
  std::vector<std::string> superseded;  // local edits a newer pulled value overwrote
};

// Merges a pulled payload (its per-field times in "_stamps") into the local value member by
// member: each member takes the side with the newer stamp (equal stamps: the greater value
// text), and the entity's stamps in `store` record the outcome. A pulled value that is not an
// object passes through whole with the store untouched. Never fails.
StampMerge merge_incoming(StampStore& store, std::string_view entity_type,
                          std::string_view entity_id, const nlohmann::json* local,
                          const nlohmann::json& incoming, std::string_view now);

// activity/registry-stamp-commit.json under the data root.
std::filesystem::path registry_commit_path();
// A thread index path relative to the data root (plain components, at least three, ending in
// ".threads.json") joined to the data root; else Config "invalid chat metadata target in
// field-stamp commit".
std::filesystem::path chat_metadata_path(const std::filesystem::path& relative);

// Writes a thread index file and the stamps `next` changed against `base` together through the
// stamp-commit journal: after a crash both or neither are in place, and the next holder of the
// store lock finishes the commit. Config "chat metadata target is outside the account root"
// for a path outside the data root; Config "sync field stamps changed during apply for <key>;
// retry the pull" when the stored stamps of an entity the merge changed moved meanwhile.
// Takes the store lock; the caller may hold the chat store lock.
void commit_metadata_and_stamps(const std::filesystem::path& target, std::string_view bytes,
                                const StampStore& base, const StampStore& next);

}  // namespace zorv::sync::field_stamps
