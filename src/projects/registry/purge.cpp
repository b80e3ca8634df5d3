/*
 * Permanently deletes a trashed project in steps that can be resumed after a crash, with a journal
 * file per project as the record of progress. The entry point for one project and the recovery
 * pass both take the ownership lock, load the registry and hand a journal to the same finishing
 * step. That step checks the trash folder's identity, unlinks the project from clients and
 * talents, saves the registry, scrubs backups, consumes chat undo rows and deletes the folder. The
 * changed rows are then queued for sync, and the journal goes last. Each journal write comes
 * before the change it describes, so that order must be kept.
 */
#include "registry/purge.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/backup_scrub.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

using internal::entry_exists;
using internal::is_file;

namespace fs = std::filesystem;
using internal::check;
using types::Client;
using types::Project;
using types::Registry;
using types::Talent;

// Directory under the data root that holds the journals, one "<id>.json" per project. A file here
// means a purge was started and not yet finished or cancelled.
constexpr std::string_view kPendingDir = ".project-purge-pending";

// A refusal met after the purge's registry change landed. Its journal must stay: it holds the
// client and talent rows still to publish, and while it exists the project cannot be restored
// without the links the purge already removed.
struct PurgeRefusedAfterLanding : AppError {
  // Keeps the wrapped error's message and variant. Since the type derives from AppError, a handler
  // for it must stand before a general AppError handler, or a Config refusal would be treated like
  // one met before the registry changed.
  explicit PurgeRefusedAfterLanding(AppError e) : AppError(std::move(e)) {}
};

// For a journal that was seen on disk or listed but is absent when it is read.
AppError vanished(const fs::path& path) {
  return AppError::config("project purge journal " + internal::path_text(path) + " vanished");
}

// Absence is an error here, unlike in load_identity, because callers have already found the file.
// Unreadable and malformed journals throw as well, so a returned journal has at least parsed; its
// ids still need validate_project_purge_journal.
ProjectPurgeJournal load_journal(const fs::path& path) {
  auto loaded = fsutil::load_present_or_err(
      path, [](std::string_view bytes) -> std::expected<ProjectPurgeJournal, AppError> {
        // The parser throws while the loader's callback reports through std::expected, so the
        // error is converted here and thrown again once the loader has returned.
        try {
          return parse_project_purge_journal(bytes);
        } catch (const AppError& e) {
          return std::unexpected(e);
        }
      });
  if (!loaded) throw std::move(loaded.error());
  if (!*loaded) throw vanished(path);
  return std::move(**loaded);
}

// An absent file gives nullopt, leaving the caller to choose between a 404 and a refusal; text
// that does not parse as a project throws.
std::optional<Project> load_identity(const fs::path& file) {
  auto loaded = fsutil::load_present_or_err(
      file, [](std::string_view bytes) -> std::expected<Project, AppError> {
        auto p = json::from_text<Project>(bytes);
        if (!p) return std::unexpected(p.error().to_app_error());
        return std::move(*p);
      });
  if (!loaded) throw std::move(loaded.error());
  return std::move(*loaded);
}

// An id alone does not identify a project, as a later project may carry the same one. Organisation
// and creation time must match too: a journal for "p1" created at T1 does not cover a "p1" created
// at T2.
bool same_incarnation(const ProjectPurgeJournal& j, const Project& p) {
  return p.id == j.project_id && p.org_id == j.org_id && p.created_at == j.project_created_at;
}

// Two absent organisations compare equal, so a project without one is matched with the clients and
// talents that have none.
template <class Row>
bool in_org(const Row& row, const std::optional<std::string>& org_id) {
  return row.org_id == org_id;
}

// A journal that is already gone counts as removed. The directory is still synced in that case, so
// that an earlier removal which was not yet durable becomes so.
void remove_journal(const fs::path& path) {
  if (auto removed = fsutil::remove_file_durable(path); !removed) {
    if (removed.error().io_kind() != IoKind::NotFound) throw std::move(removed.error());
    check(fsutil::sync_parent_directory(path));
  }
}

// Appends the rows the list lacks, comparing id and creation time. With [c1] stored and candidates
// c1 and c2, the list becomes [c1, c2] and dirty turns true; a repeat adds nothing. It never
// resets dirty, so calls can share one flag.
template <class Row>
void record_upserts(const std::vector<Row>& candidates, std::vector<PurgeEntityUpsert>& list,
                    bool& dirty) {
  for (const Row& r : candidates) {
    PurgeEntityUpsert e{r.id, r.created_at};
    if (std::find(list.begin(), list.end(), e) != list.end()) continue;
    list.push_back(std::move(e));
    dirty = true;
  }
}

// Turns recorded identities back into full rows as the registry holds them now, in list order. A
// row deleted since is left out, and so is one recreated under the same id, because its creation
// time differs.
template <class Row>
std::vector<Row> rows_for(const std::vector<PurgeEntityUpsert>& list, const std::vector<Row>& rows,
                          const std::optional<std::string>& org_id) {
  std::vector<Row> out;
  for (const PurgeEntityUpsert& e : list) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
      return r.id == e.id && r.created_at == e.created_at && in_org(r, org_id);
    });
    if (it != rows.end()) out.push_back(*it);
  }
  return out;
}

// Moves a journal out of the pending directory so that recovery no longer picks it up. For
// "p1.json" the result is "p1.json.<stamp>" with the reason beside it in
// "p1.json.<stamp>.error.txt".
void quarantine_journal(const fs::path& path, const AppError& error) {
  const fs::path dir = fsutil::data_root() / std::string(fsutil::kQuarantineDir) /
                       "project-purge-pending";
  const std::string stamp = timefmt::stamp_millis(clock().now_utc());
  const fs::path target = dir / (path.filename().string() + "." + stamp);
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  // The reason is written before the move: if this fails, the journal is still in the pending
  // directory and the next recovery meets it again.
  check(fsutil::write_atomic(fs::path(target.string() + ".error.txt"), error.what()));
  check(fsutil::rename_durable(path, target));
}

}  // namespace

// The id is checked before it becomes part of a path; an id that fails safe_segment throws.
fs::path project_purge_journal_path_in(const fs::path& root, std::string_view project_id) {
  check(fsutil::safe_segment(project_id));
  return root / std::string(kPendingDir) / (std::string(project_id) + ".json");
}

// Fields are written in the fixed order below, and an absent organisation as null, which the
// parser reads back as absent.
std::string project_purge_journal_text(const ProjectPurgeJournal& j) {
  auto list = [](const std::vector<PurgeEntityUpsert>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const PurgeEntityUpsert& e : v) {
      nlohmann::ordered_json o;
      o["id"] = e.id;
      o["created_at"] = e.created_at;
      a.push_back(std::move(o));
    }
    return a;
  };
  nlohmann::ordered_json doc;
  doc["project_id"] = j.project_id;
  doc["org_id"] = j.org_id ? nlohmann::ordered_json(*j.org_id) : nlohmann::ordered_json(nullptr);
  doc["project_created_at"] = j.project_created_at;
  doc["graph_upserts_recorded"] = j.graph_upserts_recorded;
  doc["client_upserts"] = list(j.client_upserts);
  doc["talent_upserts"] = list(j.talent_upserts);
  doc["ready_to_remove"] = j.ready_to_remove;
  return json::dump_pretty(doc);
}

// Only project_id and project_created_at are required at the top level. Missing flags read as
// false and missing lists as empty, which makes the purge take its more careful branches; a field
// of the wrong type throws, and unknown fields are ignored.
ProjectPurgeJournal parse_project_purge_journal(std::string_view text) {
  auto parsed = zorv::json::parse_value(text);
  if (!parsed) throw parsed.error().to_app_error();
  nlohmann::json doc = std::move(*parsed);
  auto bad = [](const std::string& what) { return AppError::json("purge journal: " + what); };
  if (!doc.is_object()) throw bad("not an object");
  auto text_at = [&](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) throw bad(std::string("missing field `") + key + "`");
    if (!it->is_string()) throw bad(std::string("`") + key + "` is not text");
    return it->get<std::string>();
  };
  auto flag_at = [&](const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return false;
    if (!it->is_boolean()) throw bad(std::string("`") + key + "` is not a boolean");
    return it->get<bool>();
  };
  auto list_at = [&](const char* key) {
    std::vector<PurgeEntityUpsert> out;
    auto it = doc.find(key);
    if (it == doc.end()) return out;
    if (!it->is_array()) throw bad(std::string("`") + key + "` is not a list");
    for (const nlohmann::json& e : *it) {
      if (!e.is_object()) throw bad(std::string("`") + key + "` holds a non-object");
      out.push_back({text_at(e, "id"), text_at(e, "created_at")});
    }
    return out;
  };
  ProjectPurgeJournal j;
  j.project_id = text_at(doc, "project_id");
  if (auto it = doc.find("org_id"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) throw bad("`org_id` is not text");
    j.org_id = it->get<std::string>();
  }
  j.project_created_at = text_at(doc, "project_created_at");
  j.graph_upserts_recorded = flag_at("graph_upserts_recorded");
  j.client_upserts = list_at("client_upserts");
  j.talent_upserts = list_at("talent_upserts");
  j.ready_to_remove = flag_at("ready_to_remove");
  return j;
}

// Returns only once the journal is durable, since callers go on to destructive steps. The second
// sync covers the directory above, where the pending directory itself may have just been created.
void write_project_purge_journal(const fs::path& path, const ProjectPurgeJournal& journal) {
  check(fsutil::write_atomic(path, project_purge_journal_text(journal)));
  check(fsutil::sync_parent_directory(path));
  if (path.has_parent_path()) check(fsutil::sync_parent_directory(path.parent_path()));
}

// Parsing proves only that the ids are text. This check has to pass before project_id is joined to
// the trash path, whose folder is later deleted recursively.
void validate_project_purge_journal(const ProjectPurgeJournal& j) {
  check(fsutil::safe_segment(j.project_id));
  if (j.org_id) check(fsutil::safe_segment(*j.org_id));
  for (const PurgeEntityUpsert& e : j.client_upserts) check(fsutil::safe_segment(e.id));
  for (const PurgeEntityUpsert& e : j.talent_upserts) check(fsutil::safe_segment(e.id));
}

// Starts a journal or resumes the stored one. A stored journal for the same incarnation is
// returned as it is, keeping its recorded rows and its ready_to_remove flag; one for another
// incarnation throws Config and is not overwritten.
std::pair<fs::path, ProjectPurgeJournal> journal_project_purge_in(const fs::path& root,
                                                                  const Project& project) {
  const fs::path path = project_purge_journal_path_in(root, project.id);
  ProjectPurgeJournal expected;
  expected.project_id = project.id;
  expected.org_id = project.org_id;
  expected.project_created_at = project.created_at;
  // A new journal is written before this purge unlinks anything, so the rows recorded from here on
  // are complete and the fallback of listing the whole organisation is not needed.
  expected.graph_upserts_recorded = true;
  if (is_file(path)) {
    ProjectPurgeJournal stored = load_journal(path);
    validate_project_purge_journal(stored);
    if (stored.project_id == expected.project_id && stored.org_id == expected.org_id &&
        stored.project_created_at == expected.project_created_at) {
      return {path, std::move(stored)};
    }
    throw AppError::config("project " + project.id +
                           " has a purge journal for a different incarnation");
  }
  std::error_code ec;
  fsutil::create_private_dirs(path.parent_path(), ec);
  if (ec) throw AppError::from_error_code(ec);
  write_project_purge_journal(path, expected);
  return {path, std::move(expected)};
}

namespace {

// The incarnation's chat undo rows go with it; an error stops this purge step.
void consume_chat_undo_rows(const ProjectPurgeJournal& journal) {
  const std::size_t consumed = neighbours().chat_undo->consume_project_incarnation(
      journal.project_id, journal.org_id, journal.project_created_at);
  log::logger("projects")->debug("project purge {}: {} chat undo rows consumed",
                                 journal.project_id, consumed);
}

}  // namespace

// Settles a journal whose id belongs to a live project again. Returns false, touching nothing,
// when no live project has the id. If the live project is the journalled one, only the journal is
// removed; if another project now has the id, the old one's undo rows and trash folder are cleaned
// up first. The live project's own data is not touched.
bool cancel_purge_for_live_project(const fs::path& root, const std::vector<Project>& live,
                                   const fs::path& path, const ProjectPurgeJournal& journal) {
  auto it = std::find_if(live.begin(), live.end(),
                         [&](const Project& p) { return p.id == journal.project_id; });
  if (it == live.end()) return false;
  validate_project_purge_journal(journal);
  if (!(it->org_id == journal.org_id && it->created_at == journal.project_created_at)) {
    consume_chat_undo_rows(journal);
    const fs::path folder = root / "trash" / journal.project_id;
    if (entry_exists(folder)) {
      const fs::path identity = folder / "project.json";
      bool remove = false;
      // An identity file that is present must match the journal even when ready_to_remove is set,
      // because the folder may by now hold a different project's trash.
      if (is_file(identity)) {
        const std::optional<Project> p = load_identity(identity);
        if (!p) {
          throw AppError::config("refusing to clean recycled project trash without " +
                                 internal::path_text(identity));
        }
        if (!same_incarnation(journal, *p)) {
          throw AppError::config(
              "refusing to clean recycled project trash for a different incarnation: " +
              internal::path_text(folder));
        }
        // Reaching this point means the folder's identity file matches the journal. The next
        // branch accepts a folder without that file only because ready_to_remove shows that an
        // earlier run had begun deleting it.
        remove = true;
      } else if (journal.ready_to_remove) {
        remove = true;
      } else {
        throw AppError::config("refusing to clean unverified recycled project trash: " +
                               internal::path_text(folder));
      }
      if (remove) {
        // The flag must be durable before deletion starts. If a crash left the folder half deleted
        // with project.json already gone, the next run would otherwise refuse it as unverified.
        if (!journal.ready_to_remove) {
          ProjectPurgeJournal ready = journal;
          ready.ready_to_remove = true;
          write_project_purge_journal(path, ready);
        }
        check(fsutil::remove_dir_all_durable(folder));
      }
    }
  }
  // Last, so that an error in the clean-up above leaves the journal for another attempt.
  remove_journal(path);
  return true;
}

// Needs the ownership lock held and a registry loaded under it; both the registry and the journal
// are changed in place. Returns nullopt when a live project cancelled the purge, otherwise the
// rows to publish. The journal is still on disk on return, and publish_purge_graph_changes removes
// it. Running it again after an interruption is expected: links already removed are not found and
// rows already recorded are not added twice.
std::optional<PurgeGraphPublication> finish_project_purge_locked(const fs::path& root,
                                                                 Registry& registry,
                                                                 const fs::path& path,
                                                                 ProjectPurgeJournal& journal) {
  validate_project_purge_journal(journal);
  if (cancel_purge_for_live_project(root, registry.projects, path, journal)) return std::nullopt;
  const std::string& id = journal.project_id;
  const fs::path folder = root / "trash" / id;
  const bool folder_present = entry_exists(folder);
  std::optional<Project> trash_project;
  // Once ready_to_remove is stored, the identity was verified by an earlier run and project.json
  // may be gone, so the check is skipped. A missing folder also skips it, and the registry is
  // still cleaned.
  if (folder_present && !journal.ready_to_remove) {
    trash_project = load_identity(folder / "project.json");
    if (!trash_project) {
      throw AppError::config("refusing to purge " + internal::path_text(folder) +
                             " without its project identity sidecar");
    }
    if (!same_incarnation(journal, *trash_project)) {
      throw AppError::config("refusing to purge project " + id +
                             " because the trash tree belongs to a different incarnation");
    }
  }

  // Tells whether the registry needs saving, which is separate from the rows to publish: a row can
  // be listed below without being modified here.
  bool changed = false;
  std::vector<Client> changed_clients;
  std::vector<Talent> changed_talent;
  for (Client& c : registry.clients) {
    if (!in_org(c, journal.org_id)) continue;
    const auto removed = std::erase(c.project_ids, id);
    if (removed > 0) {
      // The copy is taken after the erase. The other branch covers a client that no longer lists
      // the project although the trashed identity file still names it; it is published too,
      // without a registry change.
      changed = true;
      changed_clients.push_back(c);
    } else if (trash_project && trash_project->client_id == c.id) {
      changed_clients.push_back(c);
    }
  }
  for (Talent& t : registry.talents) {
    if (!in_org(t, journal.org_id)) continue;
    const auto removed_ids = std::erase(t.project_ids, id);
    // A talent can refer to the project through its id list, through holds, or both. For example,
    // one id and two holds make three removals but a single changed row.
    const auto removed_holds =
        std::erase_if(t.holds, [&](const types::TalentHold& h) { return h.project_id == id; });
    if (removed_ids + removed_holds > 0) {
      changed = true;
      changed_talent.push_back(t);
    } else if (trash_project && std::find(trash_project->talent_ids.begin(),
                                          trash_project->talent_ids.end(),
                                          t.id) != trash_project->talent_ids.end()) {
      changed_talent.push_back(t);
    }
  }

  const bool recorded = journal.graph_upserts_recorded;
  // Starts true when the flag was not set, so the flag gets stored even if the organisation has no
  // rows to add.
  bool dirty = !recorded;
  journal.graph_upserts_recorded = true;
  if (recorded) {
    record_upserts(changed_clients, journal.client_upserts, dirty);
    record_upserts(changed_talent, journal.talent_upserts, dirty);
  } else {
    // Without the flag, links may already have been removed with no record of whose they were. All
    // clients and talents of the organisation are therefore listed, which publishes more rows than
    // needed but misses none still in the registry.
    std::vector<Client> all_clients;
    for (const Client& c : registry.clients) {
      if (in_org(c, journal.org_id)) all_clients.push_back(c);
    }
    std::vector<Talent> all_talent;
    for (const Talent& t : registry.talents) {
      if (in_org(t, journal.org_id)) all_talent.push_back(t);
    }
    record_upserts(all_clients, journal.client_upserts, dirty);
    record_upserts(all_talent, journal.talent_upserts, dirty);
  }
  // The journal goes before the registry. After a crash between the two, the links are still there
  // and the work repeats; in the opposite order they would be gone with nothing to say which rows
  // still need publishing.
  if (dirty) write_project_purge_journal(path, journal);
  if (changed) save_registry(registry);
  try {
    scrub_registry_backups_for_deleted_entity(fsutil::data_root() / "registry.json", "project",
                                              id, journal.org_id, journal.project_created_at);
  } catch (const AppError& e) {
    // Only Config refusals are wrapped, so that recovery keeps the journal instead of quarantining
    // it. Other kinds pass through unchanged and leave the journal in place as well.
    if (!std::holds_alternative<app_error::Config>(e.variant())) throw;
    throw PurgeRefusedAfterLanding(e);
  }
  consume_chat_undo_rows(journal);
  // Stored before the deletion below, so a run that finds a partly deleted folder may finish it
  // without project.json.
  if (!journal.ready_to_remove) {
    journal.ready_to_remove = true;
    write_project_purge_journal(path, journal);
  }
  if (entry_exists(folder)) check(fsutil::remove_dir_all_durable(folder));

  PurgeGraphPublication publication;
  publication.journal_path = path;
  publication.org_id = journal.org_id;
  // Rows come from the registry as just changed, so they carry the project lists without this
  // project.
  publication.clients = rows_for(journal.client_upserts, registry.clients, journal.org_id);
  publication.talent = rows_for(journal.talent_upserts, registry.talents, journal.org_id);
  return publication;
}

// Queues the rows for sync and then drops the journal, which ends the purge. Without an
// organisation nothing is queued. A crash before the removal leaves the journal, and the next run
// queues the rows again. Failure to remove the journal throws; the result is otherwise true.
bool publish_purge_graph_changes(const PurgeGraphPublication& publication) {
  if (publication.org_id) {
    SyncOutbox& sync = *neighbours().outbox;
    // A row not queued now is not the journal's to wait for: the registry save that unlinked it
    // recorded its intent, and sync's recovery pass queues it from there.
    for (const Client& c : publication.clients) (void)sync.enqueue_client_upsert_fallible(c);
    for (const Talent& t : publication.talent) (void)sync.enqueue_talent_upsert_fallible(t);
  }
  remove_journal(publication.journal_path);
  return true;
}

// The lock is held from loading the registry until the journal is gone. A live project is left
// alone without an error, apart from cancelling a journal that waits under its id. Otherwise a
// stored journal is resumed, or a new one is made from the trashed project.json.
void purge_project(std::string_view id) {
  check(fsutil::safe_segment(id));
  RegistryOwnership lock = lock_registry_ownership();
  const fs::path root = fsutil::data_root();
  Registry registry = load_registry();
  const fs::path path = project_purge_journal_path_in(root, id);
  // The file is found by name but the purge acts on the project_id inside it. Without this
  // comparison, a "p1.json" that names p2 would delete p2's trash.
  auto checked_journal = [&] {
    ProjectPurgeJournal j = load_journal(path);
    if (j.project_id != id) {
      throw AppError::config("project purge journal " + internal::path_text(path) +
                             " does not match " + std::string(id));
    }
    return j;
  };
  const bool live = std::any_of(registry.projects.begin(), registry.projects.end(),
                                [&](const Project& p) { return p.id == id; });
  if (live) {
    if (!is_file(path)) return;
    (void)cancel_purge_for_live_project(root, registry.projects, path, checked_journal());
    return;
  }
  ProjectPurgeJournal journal;
  // A stored journal takes priority over the trash folder, whose identity file may already have
  // been deleted by an interrupted run.
  if (is_file(path)) {
    journal = checked_journal();
    validate_project_purge_journal(journal);
  } else {
    // No journal and no identity file means there is nothing to purge, hence the 404. This happens
    // before any journal is written.
    const std::optional<Project> p = load_identity(root / "trash" / std::string(id) / "project.json");
    if (!p) throw AppError::client(404, "Trashed project not found");
    if (p->id != id) {
      throw AppError::config("trashed project metadata does not match its directory");
    }
    journal = journal_project_purge_in(root, *p).second;
  }
  if (auto publication = finish_project_purge_locked(root, registry, path, journal)) {
    (void)publish_purge_graph_changes(*publication);
  }
}

// Finishes the journals left by interrupted purges and returns how many were completed or
// cancelled. With three journals, one cancelled, one published and one quarantined, the result is
// 2. One failing journal does not stop the others from being tried; the first error that was
// neither quarantined nor kept is thrown at the end, in place of the count.
std::uint32_t recover_project_purge_transactions() {
  RegistryOwnership lock = lock_registry_ownership();
  const fs::path root = fsutil::data_root();
  const fs::path dir = root / std::string(kPendingDir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  // Paths are collected before any work starts, because finishing or quarantining a journal
  // changes the directory being listed. Sorting then makes the order the same on each run.
  std::vector<fs::path> paths;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  // One registry serves the whole pass: each finished purge changes it in memory, and the next one
  // works on that result.
  Registry registry = load_registry();
  auto logger = log::logger("projects");
  std::optional<AppError> first_error;
  std::uint32_t count = 0;
  // Each entry holds copies of rows as they were when its purge finished, so they must be
  // published in this order. If a client lists [a, b], the copy from purging a still lists b and
  // the copy from purging b lists neither; queuing them the other way round would end with a stale
  // link to b.
  std::vector<PurgeGraphPublication> publications;
  for (const fs::path& path : paths) {
    try {
      ProjectPurgeJournal journal;
      try {
        journal = load_journal(path);
        validate_project_purge_journal(journal);
      } catch (const AppError& e) {
        // A journal nobody can read stops no purge that could still finish: keep it aside where
        // the user finds it and let start-up go on.
        logger->warn("project purge recovery {} failed: {}; journal quarantined",
                     internal::path_text(path), e.what());
        quarantine_journal(path, e);
        continue;
      }
      try {
        if (auto publication = finish_project_purge_locked(root, registry, path, journal)) {
          publications.push_back(std::move(*publication));
        } else {
          ++count;
        }
      } catch (const PurgeRefusedAfterLanding& e) {
        // The registry no longer links the project: the journal stays (it blocks a restore
        // that would bring the project back without those links, and a later recovery finishes
        // the purge once the refusal is gone), and start-up goes on.
        logger->warn("project purge recovery {} failed: {}; journal kept",
                     internal::path_text(path), e.what());
      } catch (const AppError& e) {
        // Errors other than Config go to the outer handler, which leaves the journal pending for
        // the next recovery.
        if (!std::holds_alternative<app_error::Config>(e.variant())) throw;
        // Refusals about incarnations and identity files do not change on a retry; the trash
        // folder stays untouched, only the journal goes aside.
        logger->warn("project purge recovery {} failed: {}; journal quarantined",
                     internal::path_text(path), e.what());
        quarantine_journal(path, e);
      }
    } catch (const AppError& e) {
      logger->warn("project purge recovery {} failed: {}", internal::path_text(path), e.what());
      if (!first_error) first_error = e;
    }
  }
  for (const PurgeGraphPublication& p : publications) {
    try {
      if (!publish_purge_graph_changes(p)) break;
      // Counted only after the journal is removed; cancelled purges were already counted in the
      // first loop.
      ++count;
    } catch (const AppError& e) {
      logger->warn("project purge graph publication {} failed: {}",
                   internal::path_text(p.journal_path), e.what());
      if (!first_error) first_error = e;
      // The remaining publications are not attempted, but their journals are still pending, so a
      // later recovery rebuilds the rows from the registry of that time.
      break;
    }
  }
  if (first_error) throw std::move(*first_error);
  return count;
}

}  // namespace zorv::registry
