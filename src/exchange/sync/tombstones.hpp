#pragma once
// Deleted registry rows of a workspace, remembered so that an older copy of the row cannot bring
// it back: activity/<workspace>.tombstones.json holds one tombstone per deleted project, client
// or talent (its type and id, the delete's stamp and when the tombstone was recorded).
//
// A tombstone is recorded when this device deletes a row (before the delete is queued) and when
// a pull applies a teammate's delete (before the batch's registry commit). While it stands, a
// pulled upsert of that row none of whose field stamps is newer than the delete's stamp is
// skipped (and the delete queued again); a newer one wins and removes it, as does a restore.
// Tombstones go after 90 days, with their workspace, and whenever their row is present in the
// registry again (what a crash between a tombstone write and the registry write leaves).
//
// Every writer holds the registry ownership lock; the file is replaced atomically and flushed.
// Failures are AppError, thrown.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "sync/field_stamps.hpp"
#include "types/registry.hpp"

namespace zorv::sync::tombstones {

inline constexpr std::string_view kTombstonesSuffix = ".tombstones.json";
inline constexpr std::chrono::hours kTombstoneLifetime{24 * 90};

struct Tombstone {
  std::string entity_type;  // "project", "client" or "talent"
  std::string entity_id;
  std::string deleted_at;   // RFC 3339: the delete's stamp, compared with field stamps
  std::string recorded_at;  // RFC 3339: when this device recorded it
  bool operator==(const Tombstone&) const = default;
};

// The file's content.
struct TombstoneFile {
  std::vector<Tombstone> tombstones;  // ordered by entity type, then id
  bool operator==(const TombstoneFile&) const = default;
};

}  // namespace zorv::sync::tombstones

template <> struct zorv::json::Describe<zorv::sync::tombstones::Tombstone> {
  using T = zorv::sync::tombstones::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr auto fields = ::zorv::json::field_table(
      field("entity_type", &T::entity_type), field("entity_id", &T::entity_id),
      field("deleted_at", &T::deleted_at), field("recorded_at", &T::recorded_at));
};

template <> struct zorv::json::Describe<zorv::sync::tombstones::TombstoneFile> {
  using T = zorv::sync::tombstones::TombstoneFile;
  static constexpr std::string_view name = "TombstoneFile";
  static constexpr auto fields =
      ::zorv::json::field_table(field("tombstones", &T::tombstones, Default()));
};

namespace zorv::sync::tombstones {

// The tombstones of one workspace, by entity.
class TombstoneSet {
 public:
  const Tombstone* find(std::string_view entity_type, std::string_view entity_id) const;
  // Adds or replaces the entity's tombstone; a standing one keeps the later delete stamp.
  void put(Tombstone tombstone);
  bool erase(std::string_view entity_type, std::string_view entity_id);
  // Drops tombstones recorded more than kTombstoneLifetime before `now` (an unreadable recording
  // time counts as old). Answers whether any went.
  bool prune(std::chrono::system_clock::time_point now);
  bool empty() const { return rows_.empty(); }
  // Calls f(tombstone) for each, in entity type and id order.
  template <class F> void for_each(F&& f) const {
    for (const auto& [key, t] : rows_) f(t);
  }
  std::size_t size() const { return rows_.size(); }
  TombstoneFile to_file() const;
  static TombstoneSet from_file(TombstoneFile file);
  bool operator==(const TombstoneSet&) const = default;

 private:
  // Keyed by the entity type, a zero byte and the id.
  std::map<std::string, Tombstone, std::less<>> rows_;
};

// activity/<workspace>.tombstones.json; Io error for a workspace id that is no safe segment.
std::filesystem::path tombstones_path(std::string_view workspace_id);
// A missing file is an empty set; an unreadable one is its Io or Json error naming the path.
TombstoneSet load(std::string_view workspace_id);
// load, answered from a copy kept while the file's stamp is unchanged (shared, never changed).
std::shared_ptr<const TombstoneSet> load_cached(std::string_view workspace_id);
// Writes the set (an empty set removes the file) and flushes the folder.
void save(std::string_view workspace_id, const TombstoneSet& set);

// The newest field stamp this device holds for the entity, if any.
std::optional<std::string> newest_stamp(const field_stamps::StampStore& stamps,
                                        std::string_view entity_type, std::string_view entity_id);
// The stamp of a delete made now: the clock's time, or the entity's newest stamp when that is
// later (a teammate's clock ahead of ours).
std::string local_delete_stamp(const field_stamps::StampStore& stamps,
                               std::string_view entity_type, std::string_view entity_id);
// The stamp of a pulled delete: the entity's newest stamp known here (every copy this device
// could still receive is at most that new), else the clock's time.
std::string pulled_delete_stamp(const field_stamps::StampStore& stamps,
                                std::string_view entity_type, std::string_view entity_id);

// True when no field stamp of the pulled payload (its "_stamps" members, hold entries included)
// is newer than the tombstone's delete stamp; a payload without stamps carries no newer edit.
bool is_stale_upsert(const Tombstone& tombstone, const nlohmann::json& payload);

// Records the tombstone of a delete this device made (the newest stamps read from the stamp
// store). The caller holds the registry ownership lock.
Tombstone record_local_delete(std::string_view workspace_id, std::string_view entity_type,
                              std::string_view entity_id);

// The payload a registry delete carries: the row's id and workspace (what the tenant check asks
// of a delete's payload) and the delete's stamp under "deleted_at", by which a device that edited
// the row after the delete keeps it.
nlohmann::json delete_payload(std::string_view workspace_id, std::string_view entity_id,
                              std::string_view deleted_at);
// The stamp a pulled delete carries, if any.
std::optional<std::string> delete_stamp_of(const nlohmann::json* payload);
// Removes the entity's tombstone, if any. The caller holds the registry ownership lock.
void forget(std::string_view workspace_id, std::string_view entity_type,
            std::string_view entity_id);

// Tombstones of workspaces the registry no longer holds go with their file; in the others,
// those past their lifetime and those whose row is in the registry go. Answers how many went.
// The caller holds the registry ownership lock.
std::uint64_t reconcile(const types::Registry& registry);

// Whether the entity may be queued by a republication: false while it has a tombstone.
bool may_republish(const TombstoneSet& set, std::string_view entity_type,
                   std::string_view entity_id);

}  // namespace zorv::sync::tombstones
