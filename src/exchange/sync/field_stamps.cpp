/*
 * Stamps the members of outgoing JSON payloads with the time each value last changed, remembering
 * that time and the value's text per entity in one store file. stamp_outgoing does the comparison
 * in memory; the global functions that change stamps wrap it or an erase in one sequence: take the
 * stamp lock, replay a pending commit, load the store, change it, save it, raise the
 * local-mutation counter. The replay has to come before the load because it rewrites the store
 * file. The counter is also what enter_local_mutation_fence compares, so raising it makes an apply
 * that began earlier start over.
 */
#include "sync/field_stamps.hpp"

#include <new>
#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "sync/internal/stamp_files.hpp"
#include "sync/internal/stamp_keys.hpp"
#include "sync/registry_intent.hpp"

namespace zorv::sync::field_stamps {

namespace {

using Json = nlohmann::json;

// A hold tombstone is dropped once a stamping is this much later than its time (strictly).
constexpr std::int64_t kTombstoneSeconds = 15'552'000;  // 180 days

struct FieldStampTable {
  static constexpr std::string_view name = "FieldStamp";
  static constexpr auto fields = ::zorv::json::field_table(
      ::zorv::json::field("at", &FieldStamp::at), ::zorv::json::field("v", &FieldStamp::v),
      ::zorv::json::field("local", &FieldStamp::local));
};

// Default() is what lets a document without "entities" load as an empty store; FieldStampTable
// gives no default, so its three members are required.
struct StampStoreTable {
  static constexpr std::string_view name = "StampStore";
  static constexpr auto fields = ::zorv::json::field_table(
      ::zorv::json::field("entities", &StampStore::entities, ::zorv::json::Default()));
};

// Turns a failed Status into an exception, so that a caller cannot go on to raise the counter
// after a write that did not happen.
void stamps_check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

// True when `now` lies more than the tombstone lifetime after `at`; false when either time does
// not parse (the tombstone is kept).
bool tombstone_expired(std::string_view at, const std::optional<timefmt::WideInstant>& now) {
  const std::optional<timefmt::WideInstant> then = timefmt::parse_rfc3339_wide(at);
  if (!then || !now) return false;
  const std::int64_t seconds = now->seconds - then->seconds;
  // Whole seconds decide unless they sit exactly on the limit, where the nanoseconds break the
  // tie: a tombstone made at 10:00:00.5 is still kept at 10:00:00.5 on the 180th day after it and
  // is expired one nanosecond later.
  if (seconds != kTombstoneSeconds) return seconds > kTombstoneSeconds;
  return now->nanos > then->nanos;
}

// The stamp lock of the registry's slot, taken.
std::unique_lock<std::mutex> lock_stamps() {
  // The returned lock keeps a bare pointer to the mutex and no reference to this service object,
  // so the mutex must outlive the shared_ptr released here.
  const std::shared_ptr<registry::StampJournals> stamps = registry::neighbours().stamps;
  return stamps->lock_store();
}

}  // namespace

std::mutex& store_mutex() {
  // Never destroyed: a thread still finishing a stamping while the process exits never meets a
  // destroyed mutex.
  alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
  // A function-local static is initialised once even when several threads arrive together, so one
  // mutex is built. Placement new registers no destructor for it, which is what keeps it alive
  // during exit.
  static std::mutex* const instance = ::new (static_cast<void*>(storage)) std::mutex();
  return *instance;
}

std::filesystem::path store_path() { return fsutil::data_root() / "activity" / "field-stamps.json"; }

namespace internal {

// Tells a file that was never written from one that was lost: not found without backups answers
// nothing, not found with backups throws, and any other read error is thrown as it is. Taking a
// lost store for an absent one would let the next save replace the whole stamp history with a
// nearly empty file.
std::optional<std::string> read_unless_lost(const std::filesystem::path& path) {
  std::expected<std::string, AppError> bytes = fsutil::read_file_bytes(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error().io_kind() != IoKind::NotFound) throw std::move(bytes.error());
  if (!fsutil::newest_backups(path).empty()) {
    throw AppError::io(IoKind::InvalidData,
                       path.string() + " is missing while older safety evidence exists");
  }
  return std::nullopt;
}

}  // namespace internal

StampStore load_unlocked() {
  const std::optional<std::string> bytes = internal::read_unless_lost(store_path());
  if (!bytes) return {};
  return json::from_text_or_throw<StampStore>(*bytes);
}

void save_unlocked(const StampStore& store) {
  stamps_check(fsutil::write_atomic(store_path(), json::to_compact(store)));
}

// Takes the lock without a replay, unlike the other entry points, so a journal that cannot be
// applied does not raise an error inside this noexcept function.
void note_local_mutation() noexcept {
  auto lock = lock_stamps();
  registry::local_mutation_revision().fetch_add(1);
}

namespace detail {

std::unique_lock<std::mutex> lock_and_replay() {
  auto lock = lock_stamps();
  // When the replay throws, the local lock is released during unwinding and the caller gets no
  // lock, so no guarded work runs over a half-finished commit.
  recover_registry_commit_unlocked();
  return lock;
}

std::unique_lock<std::mutex> enter_local_mutation_fence(std::uint64_t expected) {
  auto lock = lock_and_replay();
  // The comparison is made under the lock that guards every raise, so an equal counter stays equal
  // for as long as the caller keeps the returned lock. With `expected` 7 and one local edit since,
  // the counter reads 8 and the call throws.
  if (registry::local_mutation_revision().load() != expected) {
    throw AppError::config("Local state changed during sync snapshot apply; retrying full replay");
  }
  return lock;
}

}  // namespace detail

int compare_stamp_times(std::string_view a, std::string_view b) {
  const std::optional<timefmt::WideInstant> ta = timefmt::parse_rfc3339_wide(a);
  const std::optional<timefmt::WideInstant> tb = timefmt::parse_rfc3339_wide(b);
  // Offsets matter here: 2024-01-01T12:00:00+02:00 is 10:00 UTC and so earlier than
  // 2024-01-01T11:00:00Z, although its bytes sort later. If just one of the texts parses, both are
  // compared as bytes.
  if (ta && tb) {
    if (ta->seconds != tb->seconds) return ta->seconds < tb->seconds ? -1 : 1;
    if (ta->nanos != tb->nanos) return ta->nanos < tb->nanos ? -1 : 1;
    return 0;
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void stamp_outgoing(StampStore& store, std::string_view entity_type, std::string_view entity_id,
                    Json& payload, std::string_view now, std::optional<std::string> unstamped_at) {
  if (!payload.is_object()) return;
  FieldMap& fields = store.entities[internal::entity_key(entity_type, entity_id)];
  const std::string now_text(now);
  Json stamps = Json::object();
  struct Update {
    std::string key;
    std::string text;
    bool local;
    std::string at;
  };
  // Every lookup reads the field map as it was before this call: the updates come last.
  std::vector<Update> updates;
  // Say "title" is stored as "A" with time T1. A payload with "A" reports T1 and queues nothing;
  // one with "B" at T2 reports T2 and queues a stamp with `local` true. A member seen for the
  // first time is queued with `local` false, as there was no earlier value it could be an edit of.
  auto stamp = [&](const std::string& key, std::string text) {
    auto found = fields.find(key);
    if (found != fields.end() && found->second.v == text) {
      stamps[key] = found->second.at;
      return;
    }
    const bool stamped_before = found != fields.end();
    // `unstamped_at` applies only to keys without a stamp; a known member whose text changed gets
    // `now` even when it is given.
    const std::string& at = !stamped_before && unstamped_at ? *unstamped_at : now_text;
    updates.push_back(Update{key, std::move(text), stamped_before, at});
    stamps[key] = at;
  };
  for (const auto& [name, value] : payload.items()) {  // ascending key order
    // The times from an earlier stamping are no value of the entity. Stamped as a member, they
    // would count as a change whenever any other field changed.
    if (name == "_stamps") continue;
    stamp(name, json::dump_compact(value));
  }

  if (entity_type == "talent") {
    auto holds = payload.find("holds");
    // Without a "holds" array the payload says nothing about its entries, so no tombstones are
    // made or expired. An empty array does say something: the stamped entries have all left.
    if (holds != payload.end() && holds->is_array()) {
      std::set<std::string, std::less<>> present;
      for (const Json& entry : *holds) {
        std::string key = internal::hold_key(entry);
        stamp(key, json::dump_compact(entry));
        present.insert(std::move(key));
      }
      std::vector<std::string> gone;
      std::set<std::string, std::less<>> gone_set;
      for (const auto& [key, s] : fields) {
        if (key.starts_with(internal::kHoldPrefix) && !present.contains(key)) {
          gone.push_back(key);
          gone_set.insert(key);
        }
      }
      // Entries the last stamped array had, in case their entry stamps were never written.
      if (auto previous = fields.find("holds"); previous != fields.end()) {
        // The new "holds" text is still waiting in `updates`, so this reads the array of the
        // previous stamping and not the one just stamped above. Text that does not parse to an
        // array adds no entries.
        const Json earlier = json::parse_value_or_discarded(previous->second.v);
        if (earlier.is_array()) {
          for (const Json& entry : earlier) {
            std::string key = internal::hold_key(entry);
            if (present.contains(key) || gone_set.contains(key)) continue;
            gone_set.insert(key);
            gone.push_back(std::move(key));
          }
        }
      }
      const std::optional<timefmt::WideInstant> now_instant = timefmt::parse_rfc3339_wide(now);
      std::vector<std::string> expired;
      for (const std::string& key : gone) {
        auto found = fields.find(key);
        // The text "null" marks an entry that is already a tombstone. It keeps its first time, so
        // repeated stampings do not extend its life: removed on day 0, it is reported with that
        // time on day 100 and dropped by a stamping on day 181.
        if (found != fields.end() && found->second.v == "null") {
          if (tombstone_expired(found->second.at, now_instant)) {
            expired.push_back(key);
          } else {
            stamps[key] = found->second.at;
          }
          continue;
        }
        // A removal noticed now is dated `now` even when `unstamped_at` is given, and counts as a
        // local edit.
        updates.push_back(Update{key, "null", true, now_text});
        stamps[key] = now_text;
      }
      for (const std::string& key : expired) fields.erase(key);
    }
  }

  for (Update& u : updates) fields[u.key] = FieldStamp{std::move(u.at), std::move(u.text), u.local};
  payload["_stamps"] = std::move(stamps);
}

void try_stamp_outgoing_global(std::string_view entity_type, std::string_view entity_id,
                               Json& payload) {
  auto lock = detail::lock_and_replay();
  StampStore store = load_unlocked();
  Json stamped = payload;
  stamp_outgoing(store, entity_type, entity_id, stamped, timefmt::rfc3339(clock().now_utc()));
  save_unlocked(store);
  registry::local_mutation_revision().fetch_add(1);
  payload = std::move(stamped);
}

namespace {

// The row of `key` in `current` when its owner and incarnation match, else nothing.
std::optional<Json> matching_row(const types::Registry& current, const CurrentRowKey& key) {
  std::optional<Json> row = sync_registry_intent::entity_value(current, key.entity_type, key.entity_id);
  if (!row) return std::nullopt;
  // A workspace is its own owner, so its "id" is compared; other rows name their owner in
  // "org_id". A member that is absent or not a string counts as a mismatch.
  const char* owner_key = key.entity_type == "workspace" ? "id" : "org_id";
  auto text_member_is = [&](const char* member, std::string_view expected) {
    auto it = row->find(member);
    return it != row->end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!text_member_is(owner_key, key.workspace_id) ||
      !text_member_is("created_at", key.created_at)) {
    return std::nullopt;
  }
  return row;
}

}  // namespace

std::optional<StampedRow> try_stamp_current_registry_global(std::string_view entity_type,
                                                            std::string_view entity_id,
                                                            std::string_view workspace_id,
                                                            std::string_view created_at) {
  const CurrentRowKey key{entity_type, entity_id, workspace_id, created_at};
  // Goes through the batch form with a single key, so both share the same matching and saving; an
  // empty answer means the row did not match.
  std::vector<StampedRow> rows = try_stamp_current_registry_rows_global(std::span(&key, 1));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<StampedRow> try_stamp_current_registry_rows_global(
    std::span<const CurrentRowKey> rows, bool republication) {
  auto lock = detail::lock_and_replay();
  const types::Registry current = registry::load_registry_current_unlocked();
  std::vector<std::optional<Json>> found;
  for (const CurrentRowKey& key : rows) {
    std::optional<Json> row = matching_row(current, key);
    // Stopping instead of skipping keeps found[i] lined up with rows[i], which the stamping loop
    // below relies on.
    if (!row) break;
    found.push_back(std::move(row));
  }
  if (found.empty()) return {};
  StampStore store = load_unlocked();
  std::vector<StampedRow> stamped;
  stamped.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    Json copy = *found[i];
    // Republished, a member that was never stamped takes the newest stamp the entity has: an
    // unchanged copy must not look newer than anything made since its last edit.
    std::optional<std::string> unstamped_at;
    if (republication) {
      auto entity = store.entities.find(internal::entity_key(rows[i].entity_type, rows[i].entity_id));
      if (entity != store.entities.end()) {
        // With stamps at T1 and T5, a member that has none gets T5. Hold entries and tombstones
        // count towards the newest time too. An entity without stamps leaves `unstamped_at` empty,
        // and its members get the clock's time.
        for (const auto& [key, stamp] : entity->second) {
          if (!unstamped_at || compare_stamp_times(stamp.at, *unstamped_at) > 0)
            unstamped_at = stamp.at;
        }
      }
    }
    stamp_outgoing(store, rows[i].entity_type, rows[i].entity_id, copy,
                   timefmt::rfc3339(clock().now_utc()), std::move(unstamped_at));
    stamped.push_back(StampedRow{std::move(*found[i]), std::move(copy)});
  }
  save_unlocked(store);
  registry::local_mutation_revision().fetch_add(stamped.size());
  return stamped;
}

// The lock ends with the call, so the answer may be out of date when it is used.
// commit_target_and_stamps detects that per entity when the store is handed to it as `base`.
StampStore try_load_global() {
  auto lock = detail::lock_and_replay();
  return load_unlocked();
}

bool forget_entity_global(std::string_view entity_type, std::string_view entity_id) {
  auto lock = detail::lock_and_replay();
  StampStore store = load_unlocked();
  // With nothing erased the file is not rewritten and the counter stays put, so a running apply
  // need not start over.
  if (store.entities.erase(internal::entity_key(entity_type, entity_id)) == 0) return false;
  save_unlocked(store);
  registry::local_mutation_revision().fetch_add(1);
  return true;
}

}  // namespace zorv::sync::field_stamps

namespace zorv::json {

using zorv::sync::field_stamps::FieldStamp;
using zorv::sync::field_stamps::FieldStampTable;
using zorv::sync::field_stamps::StampStore;
using zorv::sync::field_stamps::StampStoreTable;

// Reader and writer share one table per type, so a field added to the table is both read and
// written.
void Describe<FieldStamp>::read_json(Reader& r, FieldStamp& out) {
  read_table<FieldStampTable>(r, out);
}
void Describe<FieldStamp>::write_json(Writer& w, const FieldStamp& v) {
  write_table<FieldStampTable>(w, v);
}
void Describe<StampStore>::read_json(Reader& r, StampStore& out) {
  read_table<StampStoreTable>(r, out);
}
void Describe<StampStore>::write_json(Writer& w, const StampStore& v) {
  write_table<StampStoreTable>(w, v);
}

}  // namespace zorv::json
