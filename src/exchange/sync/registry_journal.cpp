/*
 * Carries a registry delete or restore to the outbox by way of a file on disk, so that a crash
 * between the local change and the queueing can be made good later. The caller journals first,
 * changes the registry, then publishes: the file is read back, its rows are looked up in the saved
 * registry and queued, and only then is the file removed. The recovery pass feeds leftover files
 * to the same publishing function, after deciding from the registry whether the change took place.
 * What links these steps is the file, not memory. SyncRegistryJournal offers the operations to the
 * registry through its interface.
 */
#include "sync/registry_journal.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "registry/backup_scrub.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "sync/outbox.hpp"
#include "sync/registry_publication.hpp"
#include "sync/session.hpp"
#include "sync/tombstones.hpp"

namespace zorv::sync {

// The journal of the recording stand-in that came before this one: full rows instead of graph
// rows, and an outbox line no push can send.
struct StandInRegistryJournal {
  // Becomes entity_op unchanged on conversion, so a file whose op is neither "delete" nor "upsert"
  // fails validation and stays where it is.
  std::string op;
  std::string org_id;
  std::string entity_type;
  std::string entity_id;
  std::string created_at;
  // Whole rows, which the conversion reduces to type, id, created_at and workspace through
  // sorted_graph_rows.
  std::vector<types::Project> projects;
  std::vector<types::Client> clients;
  std::vector<types::Talent> talent;
  std::string summary;
};

}  // namespace zorv::sync

// The strings are the keys of the old files and differ from the current layout ("created_at" there
// is "entity_created_at" here), so they must not be renamed to match it. The specialisation
// belongs to a template of zorv::json, which is why zorv::sync is closed before it and opened
// again after.
template <> struct zorv::json::Describe<zorv::sync::StandInRegistryJournal> {
  using T = zorv::sync::StandInRegistryJournal;
  static constexpr std::string_view name = "StandInRegistryJournal";
  static constexpr auto fields = ::zorv::json::field_table(
      field("op", &T::op), field("org_id", &T::org_id), field("entity_type", &T::entity_type),
      field("entity_id", &T::entity_id), field("created_at", &T::created_at),
      field("projects", &T::projects), field("clients", &T::clients),
      field("talent", &T::talent), field("summary", &T::summary));
};

namespace zorv::sync {

namespace {

namespace fs = std::filesystem;

// A sibling of the pending-deletes folder. Only the conversion reads it, and new journals never go
// there.
constexpr std::string_view kStandInJournalDirName = "registry-journal";

std::shared_ptr<spdlog::logger> journal_log() { return log::logger("zorv_lib::sync"); }

// Turns a failed status into an exception, so a sequence of disk steps stops at the first one that
// fails.
void check_journal_io(const fsutil::Status& status) {
  if (!status) throw status.error();
}

bool is_gone_error(const AppError& e) { return e.io_kind() == IoKind::NotFound; }

// Exact, case-sensitive words. The lookups and journal_entity_present branch on the same three, so
// a new type needs a branch in each of them as well as a word here.
bool is_journal_entity_type(std::string_view type) {
  return type == "client" || type == "talent" || type == "project";
}

std::expected<void, AppError> safe_journal_id(std::string_view id) { return fsutil::safe_segment(id); }

// Works for the three row types because each has id, created_at and org_id. The type word comes
// from the caller.
template <class Row>
void add_owned_graph_rows(std::vector<RegistryGraphUpsert>& out, const std::vector<Row>& rows,
                    std::string_view type) {
  for (const Row& r : rows) {
    // A row of no workspace is never published; refusing the journal for it would only block
    // the delete.
    if (!r.org_id) continue;
    // Only an absent workspace is skipped above. A row of another workspace is added here and
    // makes validation refuse the whole journal.
    out.push_back(registry_graph_upsert(type, r.id, r.created_at, r.org_id));
  }
}

std::vector<RegistryGraphUpsert> sorted_graph_rows(const std::vector<types::Project>& projects,
                                               const std::vector<types::Client>& clients,
                                               const std::vector<types::Talent>& talents) {
  std::vector<RegistryGraphUpsert> rows;
  // An upper bound, since rows without a workspace are left out.
  rows.reserve(projects.size() + clients.size() + talents.size());
  add_owned_graph_rows(rows, projects, "project");
  add_owned_graph_rows(rows, clients, "client");
  add_owned_graph_rows(rows, talents, "talent");
  // The order is by type word first, so project p1, talent t1 and client c9 come out as c9, p1,
  // t1, and the publish queues them in that order. The workspace is not part of the key; rows that
  // differ only there keep their input order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RegistryGraphUpsert& a, const RegistryGraphUpsert& b) {
                     return std::tie(a.entity_type, a.entity_id, a.entity_created_at) <
                            std::tie(b.entity_type, b.entity_id, b.entity_created_at);
                   });
  // Equality here covers all four fields, the workspace included, so a row handed in twice is kept
  // once while rows of equal key but different workspace both stay.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// The created_at test tells incarnations apart: a row deleted and made again under the same id
// with a new created_at is not the row the journal named. The pointer is into `rows` and lasts
// only as long as that vector is left alone.
template <class Row>
const Row* find_graph_row(const std::vector<Row>& rows, const RegistryGraphUpsert& g) {
  for (const Row& r : rows) {
    if (r.id == g.entity_id && r.created_at == g.entity_created_at && r.org_id == g.org_id)
      return &r;
  }
  return nullptr;
}

// The first row with the id settles the answer, even when it has no workspace; a later duplicate
// is not consulted.
template <class Row>
std::optional<std::string> first_owner_of(const std::vector<Row>& rows, std::string_view id) {
  for (const Row& r : rows) {
    if (r.id == id) return r.org_id;
  }
  return std::nullopt;
}

// Queues the current row's upsert with the fallible form of its type.
bool enqueue_current_row(const RegistryRowRef& row) {
  // The variant holds plain pointers that are dereferenced unchecked, so a RegistryRowRef must
  // never be built from null. current_registry_graph_row wraps a pointer only after testing it.
  return std::visit(
      [](const auto* r) -> bool {
        using Row = std::remove_cvref_t<decltype(*r)>;
        if constexpr (std::is_same_v<Row, types::Client>) {
          return enqueue_client_upsert_fallible(*r);
        } else if constexpr (std::is_same_v<Row, types::Talent>) {
          return enqueue_talent_upsert_fallible(*r);
        } else {
          // The remaining alternative is Project. A type added to RegistryRowRef would land here
          // too, so give it its own branch.
          return enqueue_project_upsert_fallible(*r);
        }
      },
      row);
}

// The entity of a delete journal still held locally under the journal's workspace (whatever
// its incarnation): its delete never took place.
bool journal_entity_present(const types::Registry& registry, const RegistryDeleteJournal& j) {
  // Leaves created_at out on purpose of the rule above: a journal for an entity created at T1
  // counts as not carried out when the registry holds the same id and workspace created at T2.
  auto held = [&](const auto& rows) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
      return r.id == j.entity_id && r.org_id && *r.org_id == j.org_id;
    });
  };
  if (j.entity_type == "project") return held(registry.projects);
  if (j.entity_type == "client") return held(registry.clients);
  // Anything not named above is looked up as talent, which holds only because the recovery pass
  // validates the entity type before it calls this.
  return held(registry.talents);
}

// None means the file is not there; a file that cannot be read or parsed throws. The two callers
// treat none differently: the publish takes it as finished, the recovery pass as a failure.
std::optional<RegistryDeleteJournal> read_journal_file(const fs::path& path) {
  auto loaded = fsutil::load_present_or_err(path, [](std::string_view bytes)
                                                      -> std::expected<RegistryDeleteJournal, AppError> {
    auto j = read_registry_delete_journal(bytes);
    if (!j) return std::unexpected(j.error().to_app_error());
    return std::move(*j);
  });
  if (!loaded) throw std::move(loaded.error());
  return std::move(*loaded);
}

// The handle has only the workspace, type, id and path, so the operation, summary and graph rows
// have to come from the file.
bool publish_journal_file(const PendingRegistryDelete& pending, const types::Registry& registry) {
  const std::optional<RegistryDeleteJournal> journal = read_journal_file(pending.journal_path);
  // Gone: a recovery pass has published or dropped it since.
  if (!journal) return true;
  // The file goes only after everything is queued. A crash between the two steps queues the
  // changes again on the next pass instead of losing them.
  if (!publish_registry_journal(*journal, registry)) return false;
  remove_pending_registry_delete(pending.journal_path);
  return true;
}

// The shared gate of both operations: a workspace of "  " counts as none and writes nothing, and
// the caller then has no journal to publish or cancel.
std::optional<PendingRegistryDelete> journal_if_owned(
    const std::optional<std::string>& org_id, std::string_view entity_type,
    std::string_view entity_id, std::string_view entity_created_at, std::string_view op,
    const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
    const std::vector<types::Talent>& talents, std::string_view summary) {
  if (!org_id || text::trim(*org_id).empty()) return std::nullopt;
  return journal_registry_mutation_in(fsutil::data_root(), *org_id, entity_type, entity_id,
                                      entity_created_at, op, projects, clients, talents, summary);
}

// One journal of a recovery pass; answers whether it was resolved. Throws its failure.
bool reconcile_journal_file(const fs::path& path, const types::Registry& registry) {
  const std::optional<RegistryDeleteJournal> loaded = read_journal_file(path);
  // The path was listed moments ago under the ownership lock that this pass still holds, so a
  // missing file is reported here rather than taken as done.
  if (!loaded) {
    throw AppError::config(fmt::format("pending registry delete {} vanished", path.string()));
  }
  const RegistryDeleteJournal& journal = *loaded;
  // Parsing checks the layout only. Ids, operation and types must be known good before the
  // branches below, which treat every operation but "upsert" as a delete.
  if (auto valid = validate_registry_delete_journal(journal); !valid) throw valid.error();
  if (journal.entity_op == "upsert") {
    const RegistryGraphUpsert own = registry_graph_upsert(
        journal.entity_type, journal.entity_id, journal.entity_created_at, journal.org_id);
    if (!current_registry_graph_row(registry, own)) {
      // The restored incarnation is gone again: nothing left to publish.
      remove_pending_registry_delete(path);
      return true;
    }
  } else {
    // The journal was written but the local delete did not follow, for example after a crash
    // between the two. Publishing it would delete on the server a row this device still holds.
    if (journal_entity_present(registry, journal)) {
      remove_pending_registry_delete(path);
      return true;
    }
    // Clients and talent only. This comes before the publish, so a journal that cannot be queued
    // yet runs the scrub again on each pass; its result is ignored and does not hold up the
    // delete.
    if (journal.entity_type != "project") {
      (void)registry::scrub_registry_backups_for_deleted_entity(
          registry::registry_path(), journal.entity_type, journal.entity_id, journal.org_id,
          journal.entity_created_at);
    }
  }
  // Not queued is not a failure: the file stays, the journal is not counted as resolved and the
  // pass goes on.
  if (!publish_registry_journal(journal, registry)) return false;
  remove_pending_registry_delete(path);
  return true;
}

std::vector<fs::path> journal_paths_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    // Other names in the folder are ignored, whatever they hold.
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes passes repeatable. Pending journals are named
  // by random uuid, so this is not their order of age.
  std::sort(out.begin(), out.end());
  return out;
}

// Holds no state: each override forwards to the free function of the same purpose. Journal and
// cancel errors reach the caller, while the two publish calls swallow theirs.
class SyncRegistryJournal final : public registry::RegistryJournal {
 public:
  std::optional<PendingRegistryDelete> journal_registry_delete(
      const std::optional<std::string>& org_id, std::string_view entity_type,
      std::string_view entity_id, std::string_view created_at,
      const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
      const std::vector<types::Talent>& talent, std::string_view summary) override {
    // The sync:: prefix is needed. Without it the name finds this member, which takes the same
    // arguments, and the call would recurse without end.
    return sync::journal_registry_delete(org_id, entity_type, entity_id, created_at, projects,
                                         clients, talent, summary);
  }
  std::optional<PendingRegistryDelete> journal_registry_upsert(
      const std::optional<std::string>& org_id, std::string_view entity_type,
      std::string_view entity_id, std::string_view created_at,
      const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
      const std::vector<types::Talent>& talent, std::string_view summary) override {
    return sync::journal_registry_upsert(org_id, entity_type, entity_id, created_at, projects,
                                         clients, talent, summary);
  }
  void cancel_registry_delete(const PendingRegistryDelete& pending) override {
    sync::cancel_registry_delete(pending);
  }
  // The change is committed when these run, so the caller answers success whatever they meet:
  // a journal not published now, or whose publication failed (its tombstone or its queue line
  // not written), stays for the recovery pass, which every pull runs first and which ends the
  // pull when it fails. So a pulled copy never finds the entity without its tombstone.
  void publish_registry_delete(const PendingRegistryDelete& pending,
                               const types::Registry& saved) override {
    publish_committed(pending, [&] { return sync::publish_registry_delete(pending, saved); });
  }
  void publish_registry_mutation(const PendingRegistryDelete& pending,
                                 const types::Registry& saved) override {
    publish_committed(pending, [&] { return sync::publish_registry_mutation(pending, saved); });
  }

 private:
  // The answer of `publish` is dropped, so a false (signed out, for instance) leaves the file
  // waiting without a log line; only an exception is logged.
  template <class Publish>
  static void publish_committed(const PendingRegistryDelete& pending, Publish&& publish) {
    try {
      (void)std::forward<Publish>(publish)();
    } catch (const std::exception& e) {
      log::logger("zorv_lib::sync")
          ->warn("{} {} is changed; its journal {} waits for the recovery pass: {}",
                 pending.entity_type, pending.entity_id, pending.journal_path.string(), e.what());
    }
  }
};

}  // namespace

// A function so that the JSON default and the struct's member initialiser draw on one value: a
// file without "entity_op" reads as a delete.
std::string default_registry_delete_op() { return "delete"; }

fs::path pending_registry_delete_dir_in(const fs::path& data_root) {
  return data_root / kSyncDirName / kPendingRegistryDeleteDirName;
}

std::expected<RegistryDeleteJournal, json::JsonError> read_registry_delete_journal(
    std::string_view bytes) {
  return json::from_text<RegistryDeleteJournal>(bytes);
}

std::string registry_delete_journal_text(const RegistryDeleteJournal& journal) {
  return json::to_pretty(journal);
}

// Stops at the first fault and never repairs: one bad graph row refuses the whole journal. An
// empty list of graph rows is valid. It runs before a journal is written and again when the
// recovery pass reads one.
std::expected<void, AppError> validate_registry_delete_journal(const RegistryDeleteJournal& j) {
  if (auto ok = safe_journal_id(j.org_id); !ok) return ok;
  if (auto ok = safe_journal_id(j.entity_id); !ok) return ok;
  if (j.entity_op != "delete" && j.entity_op != "upsert") {
    return std::unexpected(
        AppError::config(fmt::format("unsupported pending registry operation {}", j.entity_op)));
  }
  if (!is_journal_entity_type(j.entity_type)) {
    return std::unexpected(AppError::config(
        fmt::format("unsupported pending registry delete type {}", j.entity_type)));
  }
  for (const RegistryGraphUpsert& g : j.graph_upserts) {
    if (auto ok = safe_journal_id(g.entity_id); !ok) return ok;
    if (!g.org_id) {
      return std::unexpected(AppError::config(fmt::format(
          "pending registry graph upsert {} {} has no workspace", g.entity_type, g.entity_id)));
    }
    if (auto ok = safe_journal_id(*g.org_id); !ok) return ok;
    // One journal speaks for one workspace: a journal of "a" with a graph row of "b" is refused.
    if (*g.org_id != j.org_id) {
      return std::unexpected(AppError::config(
          fmt::format("pending registry graph upsert {} {} belongs to workspace {}, not {}",
                      g.entity_type, g.entity_id, *g.org_id, j.org_id)));
    }
    if (!is_journal_entity_type(g.entity_type)) {
      return std::unexpected(AppError::config(
          fmt::format("unsupported pending registry graph upsert type {}", g.entity_type)));
    }
  }
  return {};
}

RegistryGraphUpsert registry_graph_upsert(std::string_view entity_type, std::string_view entity_id,
                                          std::string_view entity_created_at,
                                          const std::optional<std::string>& org_id) {
  // Filled by position, and the first three members are all strings, so a changed member order in
  // the struct would still compile and mix them up.
  return RegistryGraphUpsert{std::string(entity_type), std::string(entity_id),
                             std::string(entity_created_at), org_id};
}

std::optional<RegistryRowRef> current_registry_graph_row(const types::Registry& registry,
                                                         const RegistryGraphUpsert& row) {
  if (row.entity_type == "project") {
    if (const auto* p = find_graph_row(registry.projects, row)) return RegistryRowRef(p);
  } else if (row.entity_type == "client") {
    if (const auto* c = find_graph_row(registry.clients, row)) return RegistryRowRef(c);
  } else if (row.entity_type == "talent") {
    if (const auto* t = find_graph_row(registry.talents, row)) return RegistryRowRef(t);
  }
  return std::nullopt;
}

// Matches by id alone, unlike the graph row lookup, so a row made again under the same id still
// answers.
std::optional<std::string> local_registry_owner(const types::Registry& registry,
                                                std::string_view entity_type,
                                                std::string_view entity_id) {
  if (entity_type == "project") return first_owner_of(registry.projects, entity_id);
  if (entity_type == "client") return first_owner_of(registry.clients, entity_id);
  if (entity_type == "talent") return first_owner_of(registry.talents, entity_id);
  return std::nullopt;
}

std::optional<PendingRegistryDelete> journal_registry_delete(
    const std::optional<std::string>& org_id, std::string_view entity_type,
    std::string_view entity_id, std::string_view entity_created_at,
    const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
    const std::vector<types::Talent>& talents, std::string_view summary) {
  return journal_if_owned(org_id, entity_type, entity_id, entity_created_at, "delete", projects,
                          clients, talents, summary);
}

// Differs from the delete only in the operation word, which is what the publish and the recovery
// pass branch on.
std::optional<PendingRegistryDelete> journal_registry_upsert(
    const std::optional<std::string>& org_id, std::string_view entity_type,
    std::string_view entity_id, std::string_view entity_created_at,
    const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
    const std::vector<types::Talent>& talents, std::string_view summary) {
  return journal_if_owned(org_id, entity_type, entity_id, entity_created_at, "upsert", projects,
                          clients, talents, summary);
}

PendingRegistryDelete journal_registry_mutation_in(
    const fs::path& data_root, std::string_view org_id, std::string_view entity_type,
    std::string_view entity_id, std::string_view entity_created_at, std::string_view entity_op,
    const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
    const std::vector<types::Talent>& talents, std::string_view summary) {
  // Filled by position, so the order must follow the struct. The workspace is trimmed here, so "
  // w1 " is stored, compared with the graph rows and returned in the handle as "w1".
  RegistryDeleteJournal journal{std::string(text::trim(org_id)),
                                std::string(entity_type),
                                std::string(entity_id),
                                std::string(entity_created_at),
                                std::string(entity_op),
                                std::string(summary),
                                sorted_graph_rows(projects, clients, talents)};
  // Before the disk is touched, so a refused journal leaves neither file nor folder behind.
  if (auto valid = validate_registry_delete_journal(journal); !valid) throw valid.error();

  const fs::path dir = pending_registry_delete_dir_in(data_root);
  const fs::path activity = dir.parent_path();
  std::error_code ec;
  // Has to be asked before the folders are created. Only a folder made by this call gets its
  // permissions tightened; one that existed keeps what it has.
  const bool new_activity = !fs::exists(activity, ec);
  check_journal_io(fsutil::create_dir_all(dir));
  // The folder holds the account's queued changes, as the outbox beside it.
  if (new_activity) fsutil::harden_dir_permissions(activity);

  // A fresh name for each mutation, so a second change to the same entity adds a file and does not
  // overwrite a journal still waiting.
  const fs::path file = dir / (ids::uuid_v4() + ".json");
  check_journal_io(fsutil::write_atomic(file, registry_delete_journal_text(journal)));
  // A folder just created must survive a crash too, or the file goes with it.
  check_journal_io(fsutil::sync_parent_directory(file));
  // Each call flushes the parent of its argument: the file's call covers the pending folder, this
  // one "activity", and the next the data root, so each new directory entry is on disk before the
  // caller changes the registry.
  check_journal_io(fsutil::sync_parent_directory(dir));
  check_journal_io(fsutil::sync_parent_directory(activity));
  return PendingRegistryDelete{journal.org_id, journal.entity_type, journal.entity_id, file};
}

// Nothing queued is taken back when a later step answers false or throws. The next attempt starts
// from the top and queues the earlier rows again, so a repeat has to be acceptable to the outbox.
bool publish_registry_journal(const RegistryDeleteJournal& journal,
                              const types::Registry& registry) {
  if (journal.entity_op == "upsert") {
    const std::optional<RegistryRowRef> own = current_registry_graph_row(
        registry, registry_graph_upsert(journal.entity_type, journal.entity_id,
                                        journal.entity_created_at, journal.org_id));
    if (!own) return false;
    // A restore undoes a delete: the row goes out stamped now, newer than the delete's stamp on
    // every device that recorded it, and this device's own tombstone goes.
    tombstones::forget(journal.org_id, journal.entity_type, journal.entity_id);
    (void)field_stamps::forget_entity_global(journal.entity_type, journal.entity_id);
    if (!enqueue_current_row(*own)) return false;
  }
  for (const RegistryGraphUpsert& g : journal.graph_upserts) {
    // The journal holds identities only, so what goes out is the row as it stands in the given
    // registry, after the change, and not the copy the caller journaled.
    const std::optional<RegistryRowRef> row = current_registry_graph_row(registry, g);
    if (!row) continue;  // deleted since: its own delete tells the server
    if (!enqueue_current_row(*row)) return false;
  }
  if (journal.entity_op != "delete") return true;
  // Before the delete reaches the outbox: from here on an older copy of the row pulled from a
  // teammate is refused instead of bringing it back.
  const tombstones::Tombstone grave =
      tombstones::record_local_delete(journal.org_id, journal.entity_type, journal.entity_id);
  // The payload carries the tombstone's own deleted_at, so this device and the server record the
  // same time for the delete.
  std::expected<bool, AppError> queued = try_enqueue(
      journal.org_id, journal.entity_type, journal.entity_id, "delete",
      tombstones::delete_payload(journal.org_id, journal.entity_id, grave.deleted_at),
      journal.summary);
  // An error throws and a declined change answers false. In both cases the journal file stays, as
  // its removal comes after this function, and the tombstone is already recorded.
  if (!queued) throw std::move(queued.error());
  return *queued;
}

// Same body as publish_registry_mutation: the operation stored in the file decides what is queued,
// not which of the two is called.
bool publish_registry_delete(const PendingRegistryDelete& pending,
                             const types::Registry& registry) {
  return publish_journal_file(pending, registry);
}

bool publish_registry_mutation(const PendingRegistryDelete& pending,
                               const types::Registry& registry) {
  return publish_journal_file(pending, registry);
}

// Only for a change that was not saved. After a saved change this would discard the one record
// from which the server can still be told.
void cancel_registry_delete(const PendingRegistryDelete& pending) {
  remove_pending_registry_delete(pending.journal_path);
}

// Two parties may remove the same journal, so a missing file is fine. Other errors throw, and a
// file left behind by one is taken up by the next recovery pass.
void remove_pending_registry_delete(const fs::path& path) {
  if (auto removed = fsutil::remove_file_durable(path); removed) return;
  else if (!is_gone_error(removed.error())) throw removed.error();
  // Gone already; its removal may not have reached the disk yet.
  if (auto synced = fsutil::sync_parent_directory(path);
      !synced && !is_gone_error(synced.error()))
    throw synced.error();
}

std::expected<std::uint64_t, AppError> reconcile_pending_registry_deletes_at(
    std::uint64_t generation, JournalFailureLog failures) {
  // Taken before the ownership lock and held to the end. The ownership lock then keeps out a
  // writer between its journal and its save; without it, a delete not yet saved would look as if
  // it never happened and its journal would be dropped.
  std::expected<account_boundary::AccountWrite, AppError> write =
      account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // The std::mutex behind it is never left locked by a holder that ended: a guard releases it
  // while unwinding.
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  // The cached parse itself, read only: a copy of every row costs as much as the parse.
  std::shared_ptr<const types::Registry> loaded;
  std::vector<fs::path> paths;
  try {
    loaded = registry::load_registry_shared();
    // Tombstones whose row is back (a crash between the two writes), of workspaces gone, or old.
    (void)tombstones::reconcile(*loaded);
    const fs::path dir = pending_registry_delete_dir_in(fsutil::data_root());
    std::error_code ec;
    // Comes after the tombstone clean-up, which therefore runs even when there are no journals.
    if (!fs::is_directory(dir, ec)) return 0;
    paths = journal_paths_in(dir);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  // `loaded` keeps this snapshot alive for the whole loop, so each journal is judged against the
  // same registry.
  const types::Registry& registry = *loaded;
  std::uint64_t resolved = 0;
  std::optional<AppError> first;
  for (const fs::path& path : paths) {
    // Kept per file so that a broken journal does not stop those after it. With two published, one
    // cancelled and one declined the pass answers 3; add one broken file and it answers that
    // file's error, though the three are still gone from the folder.
    std::optional<AppError> failure;
    try {
      if (reconcile_journal_file(path, registry)) ++resolved;
    } catch (const AppError& e) {
      failure = e;
    } catch (const std::exception& e) {
      // Wrapped so that the first failure can be returned as an AppError whatever was thrown.
      failure = AppError::io(IoKind::Other, e.what());
    }
    if (!failure) continue;
    // Built before the failure is moved from below, and logged through "{}" so that braces in a
    // path or message are not read as format fields.
    const std::string line =
        fmt::format("pending registry delete {} failed: {}", path.string(), failure->what());
    if (failures == JournalFailureLog::Error) journal_log()->error("{}", line);
    else journal_log()->warn("{}", line);
    if (!first) first = std::move(failure);
  }
  if (first) return std::unexpected(std::move(*first));
  return resolved;
}

std::uint64_t convert_registry_journal_leftovers() {
  const fs::path root = fsutil::data_root();
  const fs::path dir = root / kSyncDirName / kStandInJournalDirName;
  std::error_code ec;
  // The way out when there is nothing to convert, taken before the lock.
  if (!fs::is_directory(dir, ec)) return 0;
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  std::vector<fs::path> files;
  try {
    files = journal_paths_in(dir);
  } catch (const AppError& e) {
    // Does not fail the caller: the old files stay put and can be converted by a later call.
    journal_log()->warn("registry journal leftovers in {} not listed: {}", dir.string(), e.what());
    return 0;
  }
  std::uint64_t converted = 0;
  for (const fs::path& file : files) {
    try {
      std::expected<std::string, AppError> text = fsutil::read_file_bytes(file);
      if (!text && is_gone_error(text.error())) continue;  // gone since the listing
      if (!text) throw std::move(text.error());
      auto old = json::from_text<StandInRegistryJournal>(*text);
      if (!old) throw old.error().to_app_error();
      (void)journal_registry_mutation_in(root, old->org_id, old->entity_type, old->entity_id,
                                         old->created_at, old->op, old->projects, old->clients,
                                         old->talent, old->summary);
      // Only after the new journal is durable. A crash between the two leaves both files, and the
      // next conversion writes a second journal for the same change, which is preferable to having
      // none.
      remove_pending_registry_delete(file);
      ++converted;
    } catch (const AppError& e) {
      // Unreadable text, a refused operation or a failed write all end here, and the loop moves on
      // to the next file.
      journal_log()->warn("registry journal leftover {} left in place: {}", file.string(),
                          e.what());
    }
  }
  return converted;
}

std::shared_ptr<registry::RegistryJournal> registry_journal_service() {
  // Built on the first call, which C++ makes thread-safe for a local static, and then shared; the
  // object has no state, so sharing it needs no lock.
  static const std::shared_ptr<SyncRegistryJournal> journal =
      std::make_shared<SyncRegistryJournal>();
  return journal;
}

}  // namespace zorv::sync
