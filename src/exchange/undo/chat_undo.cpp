/*
 * Keeps undo rows in one JSON file and the identities of spent rows in a second, and lets the
 * second overrule the first: a row whose identity is in the ledger is dropped after it is read. An
 * operation on the rows takes the registry lock, loads both files afresh, changes the copies in
 * memory and writes whole files back, so no row state is cached between calls. A row being retired
 * enters the ledger before the registry file is saved without it. Failures travel as thrown
 * AppErrors and leave in place whatever was saved before them. Commands go through a replaceable
 * Store, whose default methods forward to these functions and which sits in a slot with its own
 * mutex.
 */
#include "undo/chat_undo.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "undo/internal/chat_undo_files.hpp"
#include "undo/undo_targets.hpp"
#include "workspace/paths.hpp"

namespace zorv::undo::chat_undo {

namespace internal {

namespace {

template <class T> T value_or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}

// Serves as the parser callback of the file loaders, so a parse failure is handed back as a value
// and not thrown through them.
template <class T> std::expected<T, AppError> parse_rows(std::string_view bytes) {
  auto read = json::from_text<T>(bytes);
  if (!read) return std::unexpected(read.error().to_app_error());
  return std::move(*read);
}

template <class T> std::string pretty(const T& rows) {
  try {
    return json::to_pretty(rows);
  } catch (const AppError&) {
    // This handler comes first so that an AppError keeps its own kind and is not rewrapped below
    // as a JSON error.
    throw;
  } catch (const std::exception& e) {
    throw AppError::json(e.what());
  }
}

void check(const fsutil::Status& s) {
  if (!s) throw s.error();
}

// The result depends on std::hash, whose values may differ between builds, so these hashes live
// only in memory; the files hold the identity fields themselves.
std::uint64_t mix(std::uint64_t h, std::string_view s) {
  // The length goes in too, so that moving bytes from one field to the next changes the hash.
  h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= s.size() * 0xff51afd7ed558ccdULL + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t hash_of(std::string_view row, std::string_view project,
                      const std::optional<std::string>& org, std::string_view created) {
  std::uint64_t h = mix(mix(0, row), project);
  // The tags 1 and 2 keep an absent organisation apart from one that is an empty string: both mix
  // in zero characters, but from different seeds.
  h = org ? mix(h ^ 1, *org) : mix(h ^ 2, {});
  return mix(h, created);
}

}  // namespace

// The mutex is not recursive, so an operation that holds it must not call another one that takes
// it.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

fs::path registry_path() { return fsutil::data_root() / kRegistryFile; }
fs::path consumed_path() { return fsutil::data_root() / kConsumedFile; }

// Both overloads must pass the same four fields in the same order; otherwise a consumed row would
// hash differently from its entry and is_consumed would miss it.
std::uint64_t identity_hash(const ChatUndoEntry& e) {
  return hash_of(e.row_id, e.project_id, e.org_id, e.project_created_at);
}
std::uint64_t identity_hash(const ConsumedUndoRow& r) {
  return hash_of(r.row_id, r.project_id, r.org_id, r.project_created_at);
}

// The hash set is rebuilt from the rows on each load. A read error is thrown and not taken for an
// empty ledger, under which spent rows would look live again.
ConsumedLedger load_consumed() {
  ConsumedLedger ledger;
  auto loaded = value_or_throw(
      fsutil::load_current_or_err(consumed_path(), parse_rows<std::vector<ConsumedUndoRow>>));
  if (loaded) ledger.rows = std::move(*loaded);
  ledger.hashes.reserve(ledger.rows.size());
  for (const ConsumedUndoRow& r : ledger.rows) ledger.hashes.insert(identity_hash(r));
  return ledger;
}

bool is_consumed(const ChatUndoEntry& entry, const ConsumedLedger& ledger) {
  // Equal identities have equal hashes, so a missing hash settles the answer without a scan; the
  // scan below only has to rule out collisions.
  if (ledger.rows.empty() || !ledger.hashes.contains(identity_hash(entry))) return false;
  return std::any_of(ledger.rows.begin(), ledger.rows.end(), [&](const ConsumedUndoRow& r) {
    return r.row_id == entry.row_id && r.project_id == entry.project_id &&
           r.org_id == entry.org_id && r.project_created_at == entry.project_created_at;
  });
}

void record_consumed(const ChatUndoEntry& entry, ConsumedLedger& ledger) {
  if (is_consumed(entry, ledger)) return;
  // The new list is built in a copy and moved in after the save, so if the save throws, the ledger
  // in memory still matches what was last read or written.
  std::vector<ConsumedUndoRow> next = ledger.rows;
  next.push_back({entry.row_id, entry.project_id, entry.org_id, entry.project_created_at});
  check(fsutil::save_current_with_backup(consumed_path(), pretty(next)));
  ledger.rows = std::move(next);
  ledger.hashes.insert(identity_hash(entry));
}

LiveRows load_visible_in(const fs::path& path) {
  LiveRows out;
  out.ledger = load_consumed();
  auto loaded =
      value_or_throw(fsutil::load_present_or_err(path, parse_rows<std::vector<ChatUndoEntry>>));
  if (loaded) {
    out.rows = std::move(*loaded);
    // This filters memory only. A consumed row left in the file disappears from it the next time
    // an operation saves these rows.
    std::erase_if(out.rows,
                  [&](const ChatUndoEntry& e) { return is_consumed(e, out.ledger); });
  }
  return out;
}

// The pointer leads into the registry this object holds, so it must not outlive the object.
const types::Project* Projects::find(std::string_view project_id) {
  if (!loaded_) {
    // Set before the read, so a failed read is remembered too: later calls answer nullptr without
    // trying again, and one listing cannot mix two registry states.
    loaded_ = true;
    try {
      registry_ = registry::load_registry_shared();
    } catch (const AppError&) {
      registry_.reset();
    }
  }
  if (!registry_) return nullptr;
  try {
    // The same refusal get_project makes before it looks.
    workspace::check_store_id(project_id);
  } catch (const AppError&) {
    // A refused id counts as an unknown project, so one malformed row is merely invisible and does
    // not make the whole listing fail.
    return nullptr;
  }
  for (const types::Project& p : registry_->projects) {
    if (p.id == project_id) return &p;
  }
  return nullptr;
}

// The row's own fields are tested first, so a mismatch there costs no registry read. The creation
// time tells apart two projects that used the same id: a row recorded for "p1" created at "t1"
// stays hidden once "p1" exists with created_at "t2".
bool belongs_to_org(const ChatUndoEntry& entry, const std::optional<std::string>& org_id,
                    Projects& projects) {
  if (entry.org_id != org_id) return false;
  // A missing creation time reads as an empty string; such a row cannot be tied to an incarnation,
  // so it stays invisible even if the project's own created_at is empty.
  if (entry.project_created_at.empty()) return false;
  const types::Project* project = projects.find(entry.project_id);
  if (!project) return false;
  return project->org_id == org_id && project->created_at == entry.project_created_at;
}

// The vector becomes the whole registry, so callers must pass the rows of every organisation;
// saving a list cut down to one would lose the others.
void save_in(const fs::path& path, const std::vector<ChatUndoEntry>& rows) {
  check(fsutil::save_with_backup(path, pretty(rows)));
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;
using internal::LiveRows;

constexpr std::string_view kNotInWorkspace = "That undo does not belong to the active workspace.";

bool same_identity(const ChatUndoEntry& a, const ChatUndoEntry& b) {
  return a.row_id == b.row_id && a.project_id == b.project_id && a.org_id == b.org_id &&
         a.project_created_at == b.project_created_at;
}

// The first live row with that row id and project id that the organisation sees; 403 when only
// rows it does not see have them, none when no row has them.
std::vector<ChatUndoEntry>::iterator find_for_org(LiveRows& live, const std::string& row_id,
                                                  const std::string& project_id,
                                                  const std::optional<std::string>& org_id) {
  internal::Projects projects;
  // Several rows can share a row id and project id and differ in organisation or creation time, so
  // an invisible match does not end the search; it only decides between 403 and none at the end.
  bool seen = false;
  for (auto it = live.rows.begin(); it != live.rows.end(); ++it) {
    if (it->row_id != row_id || it->project_id != project_id) continue;
    seen = true;
    if (internal::belongs_to_org(*it, org_id, projects)) return it;
  }
  if (seen) throw AppError::client(403, std::string(kNotInWorkspace));
  return live.rows.end();
}

}  // namespace

// Repeating a registration is harmless: the same identity with the same contents answers the
// stored phase and writes nothing. Visibility to an organisation is not checked here.
ChatUndoRegistration register_entry(const ChatUndoEntry& entry) {
  using Kind = ChatUndoRegistration::Kind;
  std::lock_guard lock(internal::registry_lock());
  internal::ConsumedLedger ledger = internal::load_consumed();
  if (internal::is_consumed(entry, ledger)) return {Kind::AlreadyConsumed, ChatUndoPhase::Ready};
  const fs::path path = internal::registry_path();
  std::vector<ChatUndoEntry> rows;
  if (auto loaded = internal::value_or_throw(fsutil::load_present_or_err(
          path, internal::parse_rows<std::vector<ChatUndoEntry>>))) {
    rows = std::move(*loaded);
  }
  // Leftover consumed rows go before the count and the search, so they neither fill places under
  // kMaxRows nor pass for a registered row.
  std::erase_if(rows, [&](const ChatUndoEntry& e) { return internal::is_consumed(e, ledger); });

  auto same = std::find_if(rows.begin(), rows.end(),
                           [&](const ChatUndoEntry& e) { return same_identity(e, entry); });
  if (same != rows.end()) {
    // FreeJson's equality: 1 and 1.0 differ, key order does not count.
    if (same->action == entry.action && same->payload == entry.payload &&
        same->undone == entry.undone) {
      return {Kind::Registered, same->phase};
    }
    throw AppError::client(409, "That undo row is already registered with different contents.");
  }

  // With 50 rows, one is consumed and the new row makes 50 again; a file holding 52 would give up
  // three.
  while (rows.size() >= kMaxRows) {
    // New rows are appended, so the first Ready one is the oldest, whichever organisation it
    // belongs to. Rows in Applying or Applied are passed over because their undo is under way.
    auto ready = std::find_if(rows.begin(), rows.end(), [](const ChatUndoEntry& e) {
      return e.phase == ChatUndoPhase::Ready;
    });
    if (ready == rows.end()) {
      throw AppError::client(507, "Undo recovery is full; finish or retry an existing undo first.");
    }
    // Each eviction reaches the ledger at once, while the registry is saved only after the loop.
    // If a later step throws, the evicted rows stay consumed and the next read drops them.
    internal::record_consumed(*ready, ledger);
    rows.erase(ready);
  }
  rows.push_back(entry);
  internal::save_in(path, rows);
  return {Kind::Registered, ChatUndoPhase::Ready};
}

std::vector<ChatUndoEntry> list_for_org(const std::optional<std::string>& org_id) {
  std::lock_guard lock(internal::registry_lock());
  LiveRows live = internal::load_visible_in(internal::registry_path());
  // One instance serves all rows, so the project registry is read at most once for the listing.
  internal::Projects projects;
  std::erase_if(live.rows, [&](const ChatUndoEntry& e) {
    return !internal::belongs_to_org(e, org_id, projects);
  });
  // The move is needed because a member of a local variable is not moved implicitly on return;
  // without it the rows would be copied.
  return std::move(live.rows);
}

std::optional<ChatUndoEntry> transition_for_org(const std::string& row_id,
                                                const std::string& project_id,
                                                const std::optional<std::string>& org_id,
                                                ChatUndoStep step) {
  std::lock_guard lock(internal::registry_lock());
  const fs::path path = internal::registry_path();
  LiveRows live = internal::load_visible_in(path);
  auto row = find_for_org(live, row_id, project_id, org_id);
  if (row == live.rows.end()) return std::nullopt;
  // Applied is the result of MarkApplied from either Applying or Applied; the branches below
  // handle the other cases.
  ChatUndoPhase next = ChatUndoPhase::Applied;
  if (step == ChatUndoStep::BeginApply) {
    // Beginning again is allowed for a retry: Ready and Applying give Applying, while Applied
    // stays Applied, so a finished undo never moves back.
    next = row->phase == ChatUndoPhase::Applied ? ChatUndoPhase::Applied : ChatUndoPhase::Applying;
  } else if (row->phase == ChatUndoPhase::Ready) {
    throw AppError::client(409, "That undo has not begun applying.");
  }
  // A repeated step that changes nothing does not rewrite the file.
  if (next != row->phase) {
    row->phase = next;
    internal::save_in(path, live.rows);
  }
  return *row;
}

std::optional<ChatUndoEntry> consume_for_org(const std::string& row_id,
                                             const std::string& project_id,
                                             const std::optional<std::string>& org_id) {
  std::lock_guard lock(internal::registry_lock());
  const fs::path path = internal::registry_path();
  LiveRows live = internal::load_visible_in(path);
  auto row = find_for_org(live, row_id, project_id, org_id);
  if (row == live.rows.end()) return std::nullopt;
  if (row->phase != ChatUndoPhase::Applied) {
    throw AppError::client(409, "That undo has not finished applying.");
  }
  // The ledger first: a stop before the registry write leaves a row that every read drops.
  internal::record_consumed(*row, live.ledger);
  // Moved out only after the ledger has taken its copy of the identity; the other order would
  // record moved-from strings.
  ChatUndoEntry removed = std::move(*row);
  live.rows.erase(row);
  // If this save throws, the row is already consumed, so a retry finds no such row and answers
  // none.
  internal::save_in(path, live.rows);
  return removed;
}

// Neither the live project nor the phase is consulted, so rows of a project that has already gone,
// and rows in the middle of applying, are consumed as well.
std::size_t consume_project_incarnation(std::string_view project_id,
                                        const std::optional<std::string>& org_id,
                                        std::string_view project_created_at) {
  std::lock_guard lock(internal::registry_lock());
  const fs::path path = internal::registry_path();
  LiveRows live = internal::load_visible_in(path);
  auto of_incarnation = [&](const ChatUndoEntry& e) {
    return e.project_id == project_id && e.org_id == org_id &&
           e.project_created_at == project_created_at;
  };
  std::size_t count = 0;
  for (const ChatUndoEntry& e : live.rows) {
    if (!of_incarnation(e)) continue;
    // The ledger file is saved once per row and the registry once at the end, so a failure partway
    // leaves the recorded rows to be filtered out by later reads.
    internal::record_consumed(e, live.ledger);
    ++count;
  }
  if (count == 0) return 0;
  std::erase_if(live.rows, of_incarnation);
  internal::save_in(path, live.rows);
  return count;
}

namespace {

class PurgeRows final : public registry::ChatUndoRows {
 public:
  std::size_t consume_project_incarnation(std::string_view project_id,
                                          const std::optional<std::string>& org_id,
                                          std::string_view created_at) override {
    // The qualifier is essential here and in Store's forwarders below: the bare name would find
    // the member itself and recurse. The called function takes the registry lock, so the caller
    // must not hold it.
    return chat_undo::consume_project_incarnation(project_id, org_id, created_at);
  }
};

}  // namespace

std::shared_ptr<registry::ChatUndoRows> purge_rows() {
  // The adapter has no state, so one shared instance serves every caller.
  static const std::shared_ptr<registry::ChatUndoRows> rows = std::make_shared<PurgeRows>();
  return rows;
}

// ---- the store the commands reach

std::vector<ChatUndoEntry> Store::list_for_org(const std::optional<std::string>& org_id) {
  return chat_undo::list_for_org(org_id);
}

ChatUndoRegistration Store::register_entry(const ChatUndoEntry& entry) {
  return chat_undo::register_entry(entry);
}

std::optional<ChatUndoEntry> Store::transition_for_org(const std::string& row_id,
                                                       const std::string& project_id,
                                                       const std::optional<std::string>& org_id,
                                                       ChatUndoStep step) {
  return chat_undo::transition_for_org(row_id, project_id, org_id, step);
}

std::optional<ChatUndoEntry> Store::consume_for_org(const std::string& row_id,
                                                    const std::string& project_id,
                                                    const std::optional<std::string>& org_id) {
  return chat_undo::consume_for_org(row_id, project_id, org_id);
}

bool Store::target_gone(const std::string& project_id, const std::string& action,
                        const nlohmann::json& payload) {
  return chat_undo::target_gone(project_id, action, payload);
}

bool Store::restore_board_status_cas(const std::string& project_id,
                                     const nlohmann::json& payload) {
  return chat_undo::restore_board_status_cas(project_id, payload);
}

namespace {

// Separate from the registry lock, so fetching or replacing the store does not wait for file work.
std::mutex& undo_slot_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the slot itself, so it may be used only while undo_slot_mutex is held.
std::shared_ptr<Store>& undo_slot() {
  static std::shared_ptr<Store> slot = std::make_shared<Store>();
  return slot;
}

}  // namespace

// Returns a shared pointer by value, so a caller in the middle of an operation keeps its store
// alive even if set_store replaces it.
std::shared_ptr<Store> store() {
  std::lock_guard lock(undo_slot_mutex());
  return undo_slot();
}

std::shared_ptr<Store> set_store(std::shared_ptr<Store> next) {
  std::lock_guard lock(undo_slot_mutex());
  // Null is replaced before the exchange, so the slot always holds a store and callers of store()
  // need no null check. A new Store is as good as the first, since the class has no fields.
  if (!next) next = std::make_shared<Store>();
  return std::exchange(undo_slot(), std::move(next));
}

}  // namespace zorv::undo::chat_undo

namespace zorv::json {

// Written by hand because the keys depend on the kind: phase appears only for a registered row,
// with its text taken from the variants of ChatUndoPhase. A kind added later would fall into the
// else branch and be written as registered.
void Describe<undo::chat_undo::ChatUndoRegistration>::write_json(
    Writer& w, const undo::chat_undo::ChatUndoRegistration& v) {
  w.begin_object();
  w.key("kind");
  if (v.kind == undo::chat_undo::ChatUndoRegistration::Kind::AlreadyConsumed) {
    w.write_string("alreadyConsumed");
  } else {
    w.write_string("registered");
    w.key("phase");
    ::zorv::json::write(w, v.phase);
  }
  w.end_object();
}

}  // namespace zorv::json
