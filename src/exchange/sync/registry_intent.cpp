/*
 * Keeps a journal file of registry rows that a save is about to change, so that a row which was
 * saved but never queued for upload can be found again after a crash. prepare runs before the
 * save, published once the row is queued, and reconcile_pending_at picks up what was left between
 * the two. Each of them reads the whole file, filters the list in memory and writes it back whole,
 * holding journal_mutex() across that cycle. Which intents still count is decided by comparing
 * their JSON with the registry's rows. Errors leave as thrown AppError values.
 */
#include "sync/registry_intent.hpp"

#include <map>
#include <new>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_staged.hpp"
#include "sync/registry_publication.hpp"

namespace zorv::sync_registry_intent {

namespace fs = std::filesystem;

namespace {

AppError intent_refusal(std::string text) {
  return AppError::io(IoKind::InvalidData, std::move(text));
}

// Turns a failed status into a thrown AppError, so that the callers can chain checks without
// testing each one.
void intent_check(fsutil::Status s) {
  if (!s) throw std::move(s.error());
}

// The scan goes on after the first match, because only a full pass can show that no second row has
// the same id.
template <class Row>
std::optional<nlohmann::json> first_with_id(const std::vector<Row>& rows,
                                            std::string_view entity_id) {
  const Row* found = nullptr;
  for (const Row& row : rows) {
    if (row.id != entity_id) continue;
    if (found) throw intent_refusal("duplicate registry entity identity");
    found = &row;
  }
  if (!found) return std::nullopt;
  return json::to_value(*found);
}

// `raw` read as the record and written back; it must come back unchanged.
template <class Row> bool is_own_form(const nlohmann::json& raw) {
  // A raw that does not parse throws, while one that parses but comes back different answers
  // false; validate_intent reports the two differently.
  std::expected<Row, json::JsonError> row = json::from_value<Row>(raw);
  if (!row) throw row.error().to_app_error();
  return json::json_equal(json::to_value(*row), raw);
}

// The rows of one kind of one registry by id, so that a save looks each row up once instead of
// scanning the list per row. Answers as a scan does: a second row with an id is refused only
// when that id is looked up.
template <class Row> class KindIndex {
 public:
  // The index holds views of the ids and pointers to the rows, so the vector must outlive it and
  // stay unchanged meanwhile.
  explicit KindIndex(const std::vector<Row>& rows) {
    index_.reserve(rows.size());
    for (const Row& r : rows) {
      // For the ids a, b, a the entry of a keeps its first row with count 2 and b has count 1:
      // find("b") answers, find("a") throws.
      auto [it, fresh] = index_.try_emplace(r.id, &r, 1);
      if (!fresh) ++it->second.second;
    }
  }
  const Row* find(std::string_view id) const {
    auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    if (it->second.second > 1) throw intent_refusal("duplicate registry entity identity");
    return it->second.first;
  }

 private:
  std::unordered_map<std::string_view, std::pair<const Row*, int>> index_;
};

// The owner of a typed row, as owner() reads it from the row's JSON form.
std::optional<std::string> owner_of(const types::Org& org) {
  intent_check(fsutil::safe_segment(org.id));
  return org.id;
}
// Workspaces take the overload above, since a non-template is preferred on an equal match. A row
// without org_id has no owner and no id to check.
template <class Row> std::optional<std::string> owner_of(const Row& row) {
  if (row.org_id) intent_check(fsutil::safe_segment(*row.org_id));
  return row.org_id;
}

// Appends the intents of the owned rows of one kind that `next` adds or changes. Typed equality
// stands for equality of the JSON forms: the rows hold no floats, so the two agree.
template <class Row>
void prepare_kind(std::string_view kind, const std::vector<Row>& next,
                  const std::vector<Row>& current_rows, std::vector<Intent>& intents) {
  const KindIndex<Row> current(current_rows);
  std::unordered_set<std::string_view> seen;
  seen.reserve(next.size());
  // Only rows of `next` are visited, so a row that the save removes gets no intent.
  for (const Row& row : next) {
    if (!seen.insert(row.id).second) throw intent_refusal("duplicate registry entity identity");
    intent_check(fsutil::safe_segment(row.id));
    // Looked up before the owner is known, so a repeated id in the current rows is refused even
    // when the new row has no owner.
    const Row* before = current.find(row.id);
    const std::optional<std::string> new_owner = owner_of(row);
    if (!new_owner) continue;
    if (before) {
      if (*before == row) continue;
      const std::optional<std::string> old_owner = owner_of(*before);
      // A row moving from workspace a to b is refused, while one that had no owner and now belongs
      // to b gets an intent.
      if (old_owner && *old_owner != *new_owner) {
        throw intent_refusal("registry intent cannot retarget an owned entity");
      }
    }
    Intent in{*new_owner, std::string(kind), row.id, json::to_value(row)};
    // read_intents_at validates every entry and fails as a whole, so a bad intent must be stopped
    // before it reaches the file.
    validate_intent(in);
    intents.push_back(std::move(in));
  }
}

}  // namespace

std::mutex& journal_mutex() {
  // Never destroyed: a save finishing on another thread while the process exits still finds it.
  alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
  // Initialisation of a function-local static runs once even when threads race here, so they all
  // get the same mutex.
  static std::mutex* const instance = ::new (static_cast<void*>(storage)) std::mutex();
  return *instance;
}

fs::path journal_path() { return fsutil::data_root() / "activity" / "registry-pending-upserts.json"; }

std::vector<Intent> read_intents_at(const fs::path& path) {
  std::expected<std::string, AppError> bytes = fsutil::read_file_bytes(path);
  if (!bytes) {
    // Only a missing file counts as an empty journal. Taking another read error for empty would
    // let the next write replace intents that are still pending.
    if (bytes.error().io_kind() == IoKind::NotFound) return {};
    throw std::move(bytes.error());
  }
  std::expected<std::vector<Intent>, json::JsonError> intents =
      json::from_text<std::vector<Intent>>(*bytes);
  if (!intents) throw intents.error().to_app_error();
  // The keys and pointers refer into `intents`, which must not change until the checks are done.
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>,
           std::vector<const nlohmann::json*>>
      slots;
  for (const Intent& in : *intents) {
    validate_intent(in);
    std::vector<const nlohmann::json*>& raws = slots[{in.org_id, in.kind, in.entity_id}];
    bool same = false;
    for (const nlohmann::json* r : raws) same = same || json::json_equal(*r, in.raw);
    // For one entity the raws A, B pass, while A, A and A, B, C are refused.
    if (raws.size() >= 2 || same) throw intent_refusal("invalid registry intent slots");
    raws.push_back(&in.raw);
  }
  return std::move(*intents);
}

void write_intents(const std::vector<Intent>& intents) {
  const fs::path path = journal_path();
  if (intents.empty()) {
    std::error_code ec;
    // remove answers false without an error when there was no file, and then there is nothing to
    // flush.
    if (!fs::remove(path, ec)) {
      if (ec) throw AppError::from_error_code(ec);
      return;
    }
    // Without this flush a crash could bring the removed journal back. A folder that does not
    // exist has no entry to flush.
    if (fsutil::Status synced = fsutil::sync_parent_directory(path);
        !synced && synced.error().io_kind() != IoKind::NotFound) {
      throw std::move(synced.error());
    }
    return;
  }
  // As write_atomic. The "activity" folder's entry must survive a crash as well: flushed with
  // the temporary when made on the way, else after the write (another writer may have made the
  // folder without a flush).
  std::expected<fsutil::StagedFile, AppError> staged =
      fsutil::stage_write_atomic(path, {json::to_compact(intents)});
  if (!staged) throw std::move(staged.error());
  const bool made_folder = staged->made_folders();
  intent_check(staged->commit());
  // The parent of the "activity" folder is the data root, which holds that folder's entry.
  if (!made_folder) intent_check(fsutil::sync_parent_directory(path.parent_path()));
}

void validate_intent(const Intent& in) {
  intent_check(fsutil::safe_segment(in.org_id));
  intent_check(fsutil::safe_segment(in.entity_id));
  bool own_form = false;
  if (in.kind == "workspace") own_form = is_own_form<types::Org>(in.raw);
  else if (in.kind == "client") own_form = is_own_form<types::Client>(in.raw);
  else if (in.kind == "project") own_form = is_own_form<types::Project>(in.raw);
  else if (in.kind == "talent") own_form = is_own_form<types::Talent>(in.raw);
  else throw intent_refusal("invalid registry intent kind");
  // For a workspace this id is also the owner, so its org_id and entity_id must be equal to pass
  // both checks.
  const auto id = in.raw.find("id");
  const bool same_id = id != in.raw.end() && id->is_string() && *id == in.entity_id;
  // Only an own form with the intent's id gets its owner asked: the owner's refusals are for
  // rows of the right shape.
  if (!own_form || !same_id) throw intent_refusal("retargeted registry intent");
  const std::optional<std::string> row_owner = owner(in.kind, in.raw);
  if (!row_owner || *row_owner != in.org_id) throw intent_refusal("retargeted registry intent");
}

std::optional<std::string> owner(std::string_view kind, const nlohmann::json& value) {
  const bool workspace = kind == "workspace";
  const nlohmann::json* member = nullptr;
  if (value.is_object()) {
    auto it = value.find(workspace ? "id" : "org_id");
    if (it != value.end()) member = &*it;
  }
  // A value that is not an object ends here too: it is refused for a workspace and has no owner
  // for the other kinds.
  if (!member || member->is_null()) {
    if (workspace) throw intent_refusal("invalid registry intent owner");
    return std::nullopt;
  }
  if (!member->is_string()) throw intent_refusal("invalid registry intent owner");
  const std::string& id = member->get_ref<const std::string&>();
  intent_check(fsutil::safe_segment(id));
  return id;
}

std::optional<nlohmann::json> entity_value(const types::Registry& registry, std::string_view kind,
                                           std::string_view entity_id) {
  intent_check(fsutil::safe_segment(entity_id));
  if (kind == "workspace") return first_with_id(registry.orgs, entity_id);
  if (kind == "project") return first_with_id(registry.projects, entity_id);
  if (kind == "client") return first_with_id(registry.clients, entity_id);
  if (kind == "talent") return first_with_id(registry.talents, entity_id);
  throw intent_refusal("invalid registry intent kind");
}

// Settles whether a save happened. With A saved earlier and B prepared, a registry holding B keeps
// B and drops A; one still holding A keeps A and drops B. An intent whose row is gone is dropped
// as well.
std::vector<Intent> committed(std::vector<Intent> intents, const types::Registry& registry) {
  std::vector<Intent> kept;
  for (Intent& in : intents) {
    const std::optional<nlohmann::json> row = entity_value(registry, in.kind, in.entity_id);
    if (!row) continue;
    const std::optional<std::string> row_owner = owner(in.kind, *row);
    // A row that has lost its owner is not refused here; its JSON then differs from a validated
    // raw, so the intent is dropped below.
    if (row_owner && *row_owner != in.org_id) throw intent_refusal("registry intent owner changed");
    if (json::json_equal(*row, in.raw)) kept.push_back(std::move(in));
  }
  return kept;
}

bool has_pending_at(const fs::path& path, std::string_view org_id, std::string_view kind,
                    std::string_view entity_id) {
  intent_check(fsutil::safe_segment(org_id));
  intent_check(fsutil::safe_segment(entity_id));
  // Matches are moved out so that the lock ends before the registry loads, and without a match the
  // registry is not loaded at all.
  std::vector<Intent> mine;
  {
    std::lock_guard lock(journal_mutex());
    for (Intent& in : read_intents_at(path)) {
      if (in.org_id == org_id && in.kind == kind && in.entity_id == entity_id) {
        mine.push_back(std::move(in));
      }
    }
  }
  if (mine.empty()) return false;
  return !committed(std::move(mine), registry::load_registry_current()).empty();
}

bool has_recovery_evidence() {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(journal_path(), ec);
  // Tested before `ec`, because a missing file may set the error code too and is an ordinary
  // answer here.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) throw AppError::from_error_code(ec);
  return true;
}

void prepare(const types::Registry& current, const types::Registry& next) {
  std::lock_guard lock(journal_mutex());
  const fs::path path = journal_path();
  std::vector<Intent> intents;
  try {
    // Filtering first leaves at most one intent per entity, the one equal to its current row.
    // prepare_kind adds at most one that differs from it, which keeps the limit of two that
    // read_intents_at enforces.
    intents = committed(read_intents_at(path), current);
  } catch (const AppError& e) {
    // Every registry save fails alike until the file is mended by hand: say which file.
    log::logger("zorv_lib::sync")
        ->warn("registry save refused by the intent journal {}: {}", path.string(), e.message());
    throw;
  }
  prepare_kind("workspace", next.orgs, current.orgs, intents);
  prepare_kind("client", next.clients, current.clients, intents);
  prepare_kind("project", next.projects, current.projects, intents);
  prepare_kind("talent", next.talents, current.talents, intents);
  // Reached only when all four kinds passed, so a refusal leaves no partial list in the file.
  write_intents(intents);
}

void published(std::string_view org_id, std::string_view kind, std::string_view entity_id,
               const nlohmann::json& value) {
  const Intent done{std::string(org_id), std::string(kind), std::string(entity_id), value};
  validate_intent(done);
  std::lock_guard lock(journal_mutex());
  std::vector<Intent> intents = read_intents_at(journal_path());
  // The raw is compared as well as the ids: if A was queued while a save of B was being prepared,
  // only A goes and B stays pending.
  std::erase_if(intents, [&](const Intent& in) {
    return in.org_id == done.org_id && in.kind == done.kind && in.entity_id == done.entity_id &&
           json::json_equal(in.raw, done.raw);
  });
  write_intents(intents);
}

namespace {

template <class Row> Row raw_as(const nlohmann::json& raw) {
  std::expected<Row, json::JsonError> row = json::from_value<Row>(raw);
  if (!row) throw row.error().to_app_error();
  return std::move(*row);
}

// False means that nothing was queued, and the caller then keeps the intent.
bool queue_intent_row(const Intent& in) {
  if (in.kind == "workspace") return sync::enqueue_org_upsert_fallible(raw_as<types::Org>(in.raw));
  if (in.kind == "client") return sync::enqueue_client_upsert_fallible(raw_as<types::Client>(in.raw));
  if (in.kind == "project") {
    return sync::enqueue_project_upsert_fallible(raw_as<types::Project>(in.raw));
  }
  if (in.kind == "talent") return sync::enqueue_talent_upsert_fallible(raw_as<types::Talent>(in.raw));
  throw intent_refusal("invalid registry intent kind");
}

}  // namespace

std::size_t reconcile_pending_at(std::uint64_t generation) {
  std::expected<account_boundary::AccountWrite, AppError> write =
      account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  const types::Registry current = registry::load_registry_current();
  std::vector<Intent> pending;
  {
    // The block ends the lock before the loop, since published takes the same mutex and std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lock(journal_mutex());
    pending = committed(read_intents_at(journal_path()), current);
    write_intents(pending);
  }
  if (pending.empty()) return 0;
  // The registry whose rows leave the machine must be durable first.
  intent_check(fsutil::sync_parent_directory(registry::registry_path()));
  std::size_t queued = 0;
  // The loop walks its own list, so published can rewrite the file on each turn without disturbing
  // it.
  for (const Intent& in : pending) {
    if (!queue_intent_row(in)) continue;
    // Dropped only after queueing: a crash between the two leaves the intent, and a later pass can
    // queue the row again. The other order could lose the row.
    published(in.org_id, in.kind, in.entity_id, in.raw);
    ++queued;
  }
  return queued;
}

}  // namespace zorv::sync_registry_intent
