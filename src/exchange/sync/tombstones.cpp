/*
 * Records which rows of a workspace were deleted, so that an older upsert can be told from a newer
 * edit and a deleted row is not published again. Each workspace has one file in the sync
 * directory; changes load it into a TombstoneSet, alter the set and save it whole, while
 * load_cached shares read-only copies between readers. The cache mutex guards only the map of
 * copies, so callers must keep two load-change-save rounds on one workspace from overlapping.
 * Deletion times come from the field stamps, which lets them be compared with the stamps an upsert
 * carries. The reconcile pass drops tombstones that are expired, contradicted by a live row or
 * left by an unknown workspace.
 */
#include "sync/tombstones.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "sync/internal/stamp_keys.hpp"
#include "sync/session.hpp"

namespace zorv::sync::tombstones {

namespace {

namespace fs = std::filesystem;

// Turns a returned file status into an exception, the way failures leave the functions here.
void check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

// The later of two stamps as compare_stamp_times orders them.
const std::string& later(const std::string& a, const std::string& b) {
  return field_stamps::compare_stamp_times(a, b) >= 0 ? a : b;
}

// Maps a workspace id to the file stamp its set was read under and to the set itself. The sets are
// const and shared, so a reader may go on using one after its entry is replaced or erased.
struct Cache {
  std::mutex mu;
  std::map<std::string, std::pair<fsutil::FileStamp, std::shared_ptr<const TombstoneSet>>,
           std::less<>>
      by_workspace;
};
Cache& cache() {
  static Cache c;
  return c;
}


// Recorded longer than a tombstone lives before `now`; an unreadable recording time counts as old.
bool expired(const Tombstone& t, std::chrono::system_clock::time_point now) {
  // An age of exactly kTombstoneLifetime still stands, and so does a recording time later than
  // `now`, whose age is negative.
  const std::optional<SystemTime> at = timefmt::parse_rfc3339(t.recorded_at);
  return !at || now - *at > kTombstoneLifetime;
}

// The NUL between the parts keeps pairs apart that would join to the same text, such as "ab" with
// "c" and "a" with "bc".
std::string key_of(std::string_view entity_type, std::string_view entity_id) {
  std::string key;
  key.reserve(entity_type.size() + 1 + entity_id.size());
  key.append(entity_type).push_back('\0');
  key.append(entity_id);
  return key;
}

}  // namespace

// The pointer leads into this set and holds only while the row stays in it; callers must not keep
// it past an erase or the set's end.
const Tombstone* TombstoneSet::find(std::string_view entity_type,
                                    std::string_view entity_id) const {
  auto it = rows_.find(key_of(entity_type, entity_id));
  return it == rows_.end() ? nullptr : &it->second;
}

// Repeating a deletion never moves its time back. With 10:00 standing and 09:00 arriving, the row
// keeps deleted_at 10:00 but takes the new recorded_at, which restarts its lifetime.
void TombstoneSet::put(Tombstone tombstone) {
  std::string key = key_of(tombstone.entity_type, tombstone.entity_id);
  auto it = rows_.find(key);
  if (it != rows_.end()) {
    tombstone.deleted_at = later(it->second.deleted_at, tombstone.deleted_at);
    it->second = std::move(tombstone);
    return;
  }
  rows_.emplace(std::move(key), std::move(tombstone));
}

bool TombstoneSet::erase(std::string_view entity_type, std::string_view entity_id) {
  auto it = rows_.find(key_of(entity_type, entity_id));
  if (it == rows_.end()) return false;
  rows_.erase(it);
  return true;
}

bool TombstoneSet::prune(std::chrono::system_clock::time_point now) {
  const auto before = rows_.size();
  std::erase_if(rows_, [&](const auto& entry) { return expired(entry.second, now); });
  return rows_.size() != before;
}

TombstoneFile TombstoneSet::to_file() const {
  TombstoneFile file;
  file.tombstones.reserve(rows_.size());
  for (const auto& [key, t] : rows_) file.tombstones.push_back(t);
  return file;
}

// Going through put folds duplicate rows of a file into one, with the latest deleted_at and the
// other fields of the last row.
TombstoneSet TombstoneSet::from_file(TombstoneFile file) {
  TombstoneSet set;
  for (Tombstone& t : file.tombstones) set.put(std::move(t));
  return set;
}

// Throws for an id that is unfit as a file name and when the sync directory cannot be had.
fs::path tombstones_path(std::string_view workspace_id) {
  check(fsutil::safe_segment(workspace_id));
  std::expected<fs::path, AppError> dir = sync_dir();
  if (!dir) throw std::move(dir.error());
  return *dir / (std::string(workspace_id) + std::string(kTombstonesSuffix));
}

TombstoneSet load(std::string_view workspace_id) {
  const fs::path path = tombstones_path(workspace_id);
  std::expected<std::string, AppError> bytes = fsutil::read_file_bytes(path);
  if (!bytes) {
    // A missing file means no tombstones, because save removes the file of an empty set. Other
    // read errors and unreadable text throw: taken as empty, they would let deleted rows be
    // republished and the next save overwrite the file.
    if (bytes.error().io_kind() == IoKind::NotFound) return {};
    throw std::move(bytes.error());
  }
  auto file = json::from_text<TombstoneFile>(*bytes);
  if (!file) {
    throw AppError::json(fmt::format("sync tombstones {} unreadable: {}", path.string(),
                                     file.error().message()));
  }
  return TombstoneSet::from_file(std::move(*file));
}

std::shared_ptr<const TombstoneSet> load_cached(std::string_view workspace_id) {
  const fs::path path = tombstones_path(workspace_id);
  // The stamp is taken before the read and compared again after it, so a set read while the file
  // was being replaced is returned but not cached under the wrong stamp.
  const std::optional<fsutil::FileStamp> stamp = fsutil::file_stamp(path);
  if (!stamp) return std::make_shared<const TombstoneSet>(load(workspace_id));
  {
    // The lock is released before the file is read, so a slow read does not hold up other
    // workspaces. Two tasks may then read the same file, and the later one replaces the entry.
    std::lock_guard lock(cache().mu);
    auto it = cache().by_workspace.find(workspace_id);
    if (it != cache().by_workspace.end() && it->second.first == *stamp) return it->second.second;
  }
  auto set = std::make_shared<const TombstoneSet>(load(workspace_id));
  // Only a settled stamp tells this version from a later one written within the same tick.
  if (fsutil::stamp_settled(*stamp) && fsutil::file_stamp(path) == stamp) {
    std::lock_guard lock(cache().mu);
    cache().by_workspace.insert_or_assign(std::string(workspace_id), std::pair(*stamp, set));
  }
  return set;
}

void save(std::string_view workspace_id, const TombstoneSet& set) {
  const fs::path path = tombstones_path(workspace_id);
  {
    // The entry goes before the file is touched, so even a save that fails makes the next reader
    // look at the disk again.
    std::lock_guard lock(cache().mu);
    cache().by_workspace.erase(std::string(workspace_id));
  }
  // An empty set is stored as no file at all, and a file that is already missing counts as
  // success.
  if (set.empty()) {
    fsutil::Status removed = fsutil::remove_file_durable(path);
    if (!removed && removed.error().io_kind() != IoKind::NotFound) throw removed.error();
    return;
  }
  check(fsutil::write_atomic(path, json::to_pretty(set.to_file())));
}

// None both for an entity without an entry and for one whose entry holds no fields.
std::optional<std::string> newest_stamp(const field_stamps::StampStore& stamps,
                                        std::string_view entity_type,
                                        std::string_view entity_id) {
  auto it = stamps.entities.find(field_stamps::internal::entity_key(entity_type, entity_id));
  if (it == stamps.entities.end()) return std::nullopt;
  std::optional<std::string> newest;
  for (const auto& [key, stamp] : it->second) {
    if (!newest || field_stamps::compare_stamp_times(stamp.at, *newest) > 0) newest = stamp.at;
  }
  return newest;
}

// A deletion must not be older than the edits it covers. If the clock says 10:00 but a field was
// stamped 10:02 by a clock running ahead, the result is 10:02, and is_stale_upsert then treats
// that 10:02 edit as covered.
std::string local_delete_stamp(const field_stamps::StampStore& stamps,
                               std::string_view entity_type, std::string_view entity_id) {
  const std::string now = timefmt::now_rfc3339();
  const std::optional<std::string> newest = newest_stamp(stamps, entity_type, entity_id);
  return newest ? later(now, *newest) : now;
}

// Unlike local_delete_stamp, this prefers the newest known field stamp even when the present is
// later, so an edit stamped after it still beats the deletion. The current time serves only when
// no stamp is known.
std::string pulled_delete_stamp(const field_stamps::StampStore& stamps,
                                std::string_view entity_type, std::string_view entity_id) {
  return newest_stamp(stamps, entity_type, entity_id).value_or(timefmt::now_rfc3339());
}

// One field stamped after the deletion is enough to let the upsert through. Against deleted_at
// 10:00, stamps of 09:00 and 10:05 give false; 09:00 and 10:00 give true, as a tie goes to the
// deletion. A payload without usable stamps cannot prove a newer edit and is stale.
bool is_stale_upsert(const Tombstone& tombstone, const nlohmann::json& payload) {
  if (!payload.is_object()) return true;
  auto stamps = payload.find("_stamps");
  if (stamps == payload.end() || !stamps->is_object()) return true;
  for (const auto& [field, at] : stamps->items()) {
    if (!at.is_string()) continue;
    if (field_stamps::compare_stamp_times(at.get_ref<const std::string&>(),
                                          tombstone.deleted_at) > 0)
      return false;
  }
  return true;
}

Tombstone record_local_delete(std::string_view workspace_id, std::string_view entity_type,
                              std::string_view entity_id) {
  const field_stamps::StampStore stamps = field_stamps::try_load_global();
  TombstoneSet set = load(workspace_id);
  set.put(Tombstone{std::string(entity_type), std::string(entity_id),
                    local_delete_stamp(stamps, entity_type, entity_id), timefmt::now_rfc3339()});
  // Old rows are cleared on the occasion of this write. The return below dereferences find
  // unchecked and so relies on the row just put, recorded now, outliving the prune.
  set.prune(clock().now_utc());
  save(workspace_id, set);
  return *set.find(entity_type, entity_id);
}

nlohmann::json delete_payload(std::string_view workspace_id, std::string_view entity_id,
                              std::string_view deleted_at) {
  return nlohmann::json{{"id", entity_id}, {"org_id", workspace_id}, {"deleted_at", deleted_at}};
}

// A null payload, a missing field and a value that is not a string all give none, leaving the
// caller to choose a time.
std::optional<std::string> delete_stamp_of(const nlohmann::json* payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("deleted_at");
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void forget(std::string_view workspace_id, std::string_view entity_type,
            std::string_view entity_id) {
  TombstoneSet set = load(workspace_id);
  // The file is rewritten only when a row really went; if it was the last one, save removes the
  // file.
  if (set.erase(entity_type, entity_id)) save(workspace_id, set);
}

std::uint64_t reconcile(const types::Registry& registry) {
  std::expected<fs::path, AppError> dir = sync_dir();
  if (!dir) throw std::move(dir.error());
  std::unordered_set<std::string> workspaces;
  for (const types::Org& org : registry.orgs) workspaces.insert(org.id);
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    throw AppError::from_error_code(ec);
  }
  // Names are gathered before any work, because save creates and removes files in the very folder
  // being listed.
  std::vector<std::string> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    const std::string name = it->path().filename().string();
    // A name that is nothing but the suffix would give an empty workspace id and is passed over.
    if (name.size() <= kTombstonesSuffix.size() || !name.ends_with(kTombstonesSuffix)) continue;
    found.push_back(name.substr(0, name.size() - kTombstonesSuffix.size()));
  }
  std::uint64_t gone = 0;
  const auto now = clock().now_utc();
  for (const std::string& workspace_id : found) {
    // tombstones_path would throw for such a name and end the pass for the remaining workspaces.
    if (!fsutil::safe_segment(workspace_id)) continue;
    const std::shared_ptr<const TombstoneSet> standing = load_cached(workspace_id);
    // Copied only when something goes: a pass that changes nothing reads the shared copy alone.
    std::optional<TombstoneSet> set;
    // Erasing touches only the private copy, so the for_each below can walk the shared set
    // undisturbed. A row both expired and live is dropped once; the second erase finds nothing.
    const auto drop = [&](std::string_view type, std::string_view id) {
      if (!standing->find(type, id)) return;
      if (!set) set = *standing;
      set->erase(type, id);
    };
    if (!workspaces.contains(workspace_id)) {
      // A workspace absent from the registry gets an empty set, which makes save delete its file.
      set.emplace();
    } else {
      standing->for_each([&](const Tombstone& t) {
        if (expired(t, now)) drop(t.entity_type, t.entity_id);
      });
      // A live row of this workspace contradicts its tombstone, which would otherwise keep
      // may_republish answering false for it. Rows without an org_id, or belonging to another
      // workspace, leave the tombstones alone.
      const auto owned_here = [&](const auto& rows, std::string_view type) {
        for (const auto& row : rows)
          if (row.org_id && *row.org_id == workspace_id) drop(type, row.id);
      };
      owned_here(registry.projects, "project");
      owned_here(registry.clients, "client");
      owned_here(registry.talents, "talent");
    }
    if (!set) continue;
    // The count is the difference in size: five standing and three left add two.
    gone += standing->size() - set->size();
    save(workspace_id, *set);
  }
  return gone;
}

// Looks only at presence: an expired tombstone still blocks until a prune or reconcile has removed
// it.
bool may_republish(const TombstoneSet& set, std::string_view entity_type,
                   std::string_view entity_id) {
  return set.find(entity_type, entity_id) == nullptr;
}

}  // namespace zorv::sync::tombstones
