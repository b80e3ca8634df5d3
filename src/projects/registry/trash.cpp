/*
 * Moves projects between live storage and the trash, and lists and purges what lies there.
 * Deleting and restoring run the same course under registry ownership: check, write a journal
 * entry, set a repair mark, move the folder, save the registry, then publish the entry. The
 * registry save is the point of commit. If it fails, the folder is moved back, the mark settled
 * and the entry cancelled; if moving back fails too, the mark is left unsettled for start-up to
 * find. Listing relies on the marker file in each trash folder, and purging works from that list.
 */
#include "registry/trash.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/internal/repair_marks.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/purge.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::registry {

namespace {

using internal::entry_exists;
using internal::is_dir;
using internal::is_file;

namespace fs = std::filesystem;
using internal::check;
using types::Client;
using types::Project;
using types::Registry;
using types::Talent;

constexpr std::string_view kFarFutureText = "9999-01-01T00:00:00+00:00";
constexpr std::int64_t kDaySeconds = 86400;

// Two absent organisations are the same one, whereas an absent one and an empty string differ.
bool same_org(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// Settings that cannot be read give the built-in default instead of an error, so a project can
// still be deleted. Callers take both no value and 0 as cleanup being off.
std::optional<std::uint32_t> cleanup_days() {
  auto settings = workspace::get_settings();
  if (!settings) return types::Settings{}.auto_cleanup_days;
  return settings->auto_cleanup_days;
}

SystemTime expiry_from_now() {
  const std::optional<std::uint32_t> days = cleanup_days();
  if (!days || *days == 0) return far_future();
  const SystemTime now = clock().now_utc();
  // The room left on the clock is compared before adding, because the sum could pass the end of
  // the clock. The product itself fits: the largest day count times 86400 is about 3.7e14 seconds.
  // A setting of 30 days gives 2592000 seconds.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(far_future() - now);
  const std::int64_t wanted = static_cast<std::int64_t>(*days) * kDaySeconds;
  if (room.count() <= wanted) return far_future();
  return now + std::chrono::seconds(wanted);
}

std::string marker_text(std::string_view id, SystemTime deleted_at, SystemTime expires_at) {
  nlohmann::ordered_json m;
  m["deleted_at"] = timefmt::rfc3339(deleted_at);
  // Goes through expiry_text so that an expiry of never is stored as the fixed far date and not as
  // the last moment of the clock.
  m["expires_at"] = expiry_text(expires_at);
  m["project_id"] = id;
  return m.dump(2);
}

void remove_id(std::vector<std::string>& ids, std::string_view id) {
  std::erase_if(ids, [&](const std::string& s) { return s == id; });
}
void add_id(std::vector<std::string>& ids, std::string_view id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
}

void cancel_if(const std::optional<PendingRegistryDelete>& pending) {
  if (pending) neighbours().registry_journal->cancel_registry_delete(*pending);
}

// Whether a rename that reported a failure took effect all the same (its folder flush failed).
bool moved_on_disk(const fs::path& from, const fs::path& to) {
  return !entry_exists(from) && entry_exists(to);
}

// A durable rename whose failure is judged by what is on disk: a rename that happened and only
// failed to flush counts as done (and is logged); a refused rename answers its error.
fsutil::Status move_judged(const fs::path& from, const fs::path& to) {
  fsutil::Status moved = fsutil::rename_durable(from, to);
  if (!moved && moved_on_disk(from, to)) {
    log::logger("zorv_lib::projects")
        ->warn("{} moved despite a reported failure: {}", internal::path_text(to),
               moved.error().what());
    return {};
  }
  return moved;
}

// The trash folder of a project that has no folder of its own yet.
fsutil::Status make_trash_folder(const fs::path& target) {
  // mkdir fails on a path that exists, so this cannot take over a folder already lying in the
  // trash. The flush of the parent afterwards makes the new entry durable.
  if (::mkdir(target.c_str(), fsutil::kPrivateDirMode) != 0) {
    return std::unexpected(errno != EEXIST ? AppError::from_errno(errno)
                                           : AppError::config(internal::path_text(target) + " already exists"));
  }
  return fsutil::sync_parent_directory(target);
}

// After a commit step failed: true when the registry save landed all the same, so the change
// stands; it is logged.
bool committed_despite(const AppError& error, const Registry& registry) {
  if (!registry_saved_despite_error(registry)) return false;
  log::logger("zorv_lib::projects")->warn("registry saved despite a reported failure: {}",
                                          error.what());
  return true;
}

// Turns a thrown AppError into a value, so that the caller can look at what reached the disk
// before choosing between going on and rolling back. Other exceptions pass through.
std::optional<AppError> try_step(const std::function<void()>& f) {
  try {
    f();
    return std::nullopt;
  } catch (const AppError& e) {
    return e;
  }
}

}  // namespace

fs::path trash_root() { return fsutil::data_root() / "trash"; }

// The end of the clock serves as never. Comparing with it needs no special case: no present time
// is later, so such an entry does not come up for purging.
SystemTime far_future() { return SystemTime::max(); }

std::string expiry_text(SystemTime expiry) {
  // The clock ends in 2262; anything within a day of its end stands for never.
  if (expiry >= far_future() - std::chrono::hours(24)) return std::string(kFarFutureText);
  return timefmt::rfc3339(expiry);
}

// Text that does not parse counts as never, so a damaged expiry keeps a project in the trash
// instead of letting it be purged.
SystemTime parse_expiry(std::string_view text) {
  return timefmt::parse_rfc3339(text).value_or(far_future());
}

namespace {

// The locked part of delete_project; answers the deleted row.
Project delete_locked(std::string_view id) {
  RegistryOwnership lock = lock_registry_ownership();
  const fs::path live = project_dir_path(id);
  // A project pulled from a teammate has its row before this device has made its folder: it
  // goes to the trash as its row alone, in a trash folder of its own.
  const bool row_only = !entry_exists(live);
  // Something other than a folder under the project's name is refused here, so that row_only
  // stands for a path that is truly absent.
  if (!row_only && !is_dir(live)) throw AppError::client(404, "Project not found");
  Registry registry = load_registry();
  auto row_it = std::find_if(registry.projects.begin(), registry.projects.end(),
                             [&](const Project& p) { return p.id == id; });
  if (row_it == registry.projects.end()) throw AppError::client(404, "Project not found");
  // A copy, because the row is erased from the registry below and is still needed for the identity
  // file, the activity text and the caller.
  const Project row = *row_it;
  const fs::path root = trash_root();
  {
    std::error_code ec;
    fsutil::create_private_dirs(root, ec);
    if (ec) throw AppError::from_error_code(ec);
  }
  // Flushes the entry of the trash folder itself, which may have just been made, before a project
  // is moved into it.
  check(fsutil::sync_parent_directory(root));
  const fs::path target = root / std::string(id);
  if (entry_exists(target)) {
    throw AppError::config("project " + std::string(id) + " already exists in trash");
  }
  std::vector<Client> clients;
  std::vector<Talent> talent;
  // Clients and talent are copied while they still list the project, so the journal gets the links
  // as they were before remove_id takes them out.
  for (const Client& c : registry.clients) {
    if (std::find(c.project_ids.begin(), c.project_ids.end(), id) != c.project_ids.end()) {
      clients.push_back(c);
    }
  }
  for (const Talent& t : registry.talents) {
    if (std::find(t.project_ids.begin(), t.project_ids.end(), id) != t.project_ids.end()) {
      talent.push_back(t);
    }
  }
  const std::string summary = "Deleted project " + row.title;
  // First, so that a refused journal changes nothing (no mark is left either).
  const std::optional<PendingRegistryDelete> pending =
      neighbours().registry_journal->journal_registry_delete(row.org_id, "project", id,
                                                             row.created_at, {}, clients, talent,
                                                             summary);
  // Until the folder and the registry agree again, start-up finds the project through its mark.
  internal::RepairMark mark(internal::RepairKind::TrashMove, id);

  // This changes the loaded copy only. The registry on disk keeps the project until save_registry,
  // so an error before that needs no undoing there.
  std::erase_if(registry.projects, [&](const Project& p) { return p.id == id; });
  for (Client& c : registry.clients) remove_id(c.project_ids, id);
  for (Talent& t : registry.talents) remove_id(t.project_ids, id);

  // A refused move leaves the project in live storage and the saved registry unchanged, so
  // settling the mark and cancelling the journal entry is enough.
  if (auto moved = row_only ? make_trash_folder(target) : move_judged(live, target); !moved) {
    mark.settled();
    cancel_if(pending);
    throw std::move(moved.error());
  }
  const SystemTime expires = expiry_from_now();
  const SystemTime deleted_at = clock().now_utc();
  const fs::path marker = target / std::string(kTrashMarker);
  std::optional<AppError> commit_error = try_step([&] {
    // A restore rebuilds the row from the identity file, so it must hold the row as deleted:
    // migrations, cover changes and renames may have changed the row after the file was written.
    check(fsutil::write_atomic(target / "project.json", json::to_pretty(row)));
    check(fsutil::write_atomic(marker, marker_text(id, deleted_at, expires)));
    // Comes last: once the registry no longer lists the project, the trash folder must already
    // hold the identity file and the marker that restoring and listing read.
    save_registry(registry);
  });
  if (commit_error && !committed_despite(*commit_error, registry)) {
    // The marker goes before the folder does, so that a project put back into live storage does
    // not carry a sign of being deleted. If it cannot be removed, that is logged and the rollback
    // goes on.
    if (is_file(marker)) {
      if (auto removed = fsutil::remove_file_durable(marker); !removed) {
        log::logger("zorv_lib::projects")
            ->warn("project {} rollback left a recovery marker: {}", id,
                   removed.error().what());
      }
    }
    // A project that had only a row gets its new trash folder removed, since there is no live
    // folder to bring back.
    if (auto back = row_only ? fsutil::remove_dir_all_durable(target) : move_judged(target, live);
        !back) {
      // Thrown without settling the mark, because folder and registry now disagree and start-up
      // has to find the project. The message carries both the commit error and the rollback error.
      throw AppError::config("project " + std::string(id) + " registry commit failed (" +
                             commit_error->what() + "); storage rollback also failed (" +
                             back.error().what() + ")");
    }
    mark.settled();
    cancel_if(pending);
    throw std::move(*commit_error);
  }
  mark.settled();
  // Published only after the registry is saved, and still under the lock, so no other holder can
  // change the registry in between.
  if (pending) neighbours().registry_journal->publish_registry_delete(*pending, registry);
  return row;
}

// A project restored from the trash keeps only links to a client and talent that still exist
// in its organisation: those deleted while it was in the trash are dropped from its row.
// Answers whether any went.
bool drop_links_to_missing(Project& project, const Registry& registry) {
  bool dropped = false;
  // A client that exists but belongs to another organisation counts as missing, and the same goes
  // for talent: a project of organisation A that lists a talent now in B loses that link.
  if (project.client_id &&
      std::none_of(registry.clients.begin(), registry.clients.end(), [&](const Client& c) {
        return c.id == *project.client_id && same_org(c.org_id, project.org_id);
      })) {
    project.client_id.reset();
    dropped = true;
  }
  const auto gone = std::erase_if(project.talent_ids, [&](const std::string& tid) {
    return std::none_of(registry.talents.begin(), registry.talents.end(), [&](const Talent& t) {
      return t.id == tid && same_org(t.org_id, project.org_id);
    });
  });
  return dropped || gone > 0;
}

}  // namespace

void delete_project(std::string_view id) {
  // The id becomes part of a path, so it is checked as a single path segment before any path is
  // built from it.
  check(fsutil::safe_segment(id));
  const Project row = delete_locked(id);
  // The lock was released when delete_locked returned, so the activity is added outside it. A
  // project without an organisation gets no activity entry.
  if (row.org_id) {
    append_activity(*row.org_id, "project.deleted", "project", id, "Deleted project " + row.title);
  }
}

void restore_project(std::string_view id) {
  check(fsutil::safe_segment(id));
  RegistryOwnership lock = lock_registry_ownership();
  // This journal file means a permanent delete has begun. It is looked for under the lock and
  // before the trash folder is read, so a project on its way out is not brought back.
  if (is_file(project_purge_journal_path_in(fsutil::data_root(), id))) {
    throw AppError::config("project " + std::string(id) +
                           " is being permanently deleted and cannot be restored");
  }
  const fs::path trashed = trash_root() / std::string(id);
  if (!is_dir(trashed)) throw AppError::client(404, "Trashed project not found");
  const fs::path live = projects_dir() / std::string(id);
  if (entry_exists(live)) {
    throw AppError::config("project " + std::string(id) + " already exists in live storage");
  }
  const std::optional<std::string> text = internal::read_file(trashed / "project.json");
  if (!text) throw AppError::io(IoKind::NotFound, "project.json not found in trashed project");
  Project project = json::from_text_or_throw<Project>(*text);
  // The row comes from the file while the folder is named by the id. If they differed, the
  // registry would gain a row that points to some other project's folder.
  if (project.id != id) {
    throw AppError::config("trashed project metadata does not match its directory");
  }
  Registry registry = load_registry();
  // Runs before the row is added, so the registry and the journal both get the reduced links. The
  // file in the folder still has the old ones until it is rewritten after the commit.
  const bool dropped_links = drop_links_to_missing(project, registry);
  if (std::any_of(registry.projects.begin(), registry.projects.end(),
                  [&](const Project& p) { return p.id == id; })) {
    throw AppError::config("project " + std::string(id) + " is already present in the registry");
  }
  registry.projects.push_back(project);
  std::vector<Client> clients;
  if (project.client_id) {
    auto it = std::find_if(registry.clients.begin(), registry.clients.end(), [&](const Client& c) {
      return c.id == *project.client_id && same_org(c.org_id, project.org_id);
    });
    if (it != registry.clients.end()) {
      add_id(it->project_ids, id);
      // Copied after add_id, so the journal gets the client with the link restored, the reverse of
      // a delete, which hands over the rows before the link is taken out. Talent below is treated
      // alike.
      clients.push_back(*it);
    }
  }
  std::vector<Talent> talent;
  for (Talent& t : registry.talents) {
    const bool listed = std::find(project.talent_ids.begin(), project.talent_ids.end(), t.id) !=
                        project.talent_ids.end();
    if (!listed || !same_org(t.org_id, project.org_id)) continue;
    add_id(t.project_ids, id);
    talent.push_back(t);
  }
  const std::optional<PendingRegistryDelete> pending =
      neighbours().registry_journal->journal_registry_upsert(project.org_id, "project", id,
                                                             project.created_at, {}, clients,
                                                             talent, "Restored project " +
                                                                         project.title);
  internal::RepairMark mark(internal::RepairKind::TrashMove, id);
  // The folder moves with its marker still inside. If the registry save then fails, moving it back
  // is a complete rollback and the trash entry has its dates as before.
  if (auto moved = move_judged(trashed, live); !moved) {
    mark.settled();
    cancel_if(pending);
    throw std::move(moved.error());
  }
  if (auto commit_error = try_step([&] { save_registry(registry); });
      commit_error && !committed_despite(*commit_error, registry)) {
    if (auto back = move_judged(live, trashed); !back) {
      throw AppError::config("project " + std::string(id) + " restore commit failed (" +
                             commit_error->what() + "); storage rollback also failed (" +
                             back.error().what() + ")");
    }
    mark.settled();
    cancel_if(pending);
    throw std::move(*commit_error);
  }
  if (dropped_links) {
    // The start-up mirror refresh rewrites it too, should this write not land.
    if (auto written = fsutil::write_atomic(live / "project.json", json::to_pretty(project));
        !written) {
      log::logger("zorv_lib::projects")
          ->warn("restored project identity rewrite failed for {}: {}", id,
                 written.error().what());
    }
  }
  const fs::path marker = live / std::string(kTrashMarker);
  if (is_file(marker)) {
    if (auto removed = fsutil::remove_file_durable(marker); !removed) {
      log::logger("zorv_lib::projects")
          ->warn("restored project marker cleanup failed for {}: {}", id, removed.error().what());
    }
  }
  // A marker that stayed is removed at the next start, which the mark leads to.
  if (!is_file(marker)) mark.settled();
  if (pending) neighbours().registry_journal->publish_registry_mutation(*pending, registry);
}

std::vector<types::TrashEntry> list_trash_filtered(const OrgFilter& filter) {
  std::vector<types::TrashEntry> out;
  const fs::path root = trash_root();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A trash folder that does not exist yet, or cannot be opened, gives an empty list and not an
  // error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    nlohmann::json marker;
    try {
      const std::optional<std::string> text = internal::read_file(dir / std::string(kTrashMarker));
      // A folder without a marker, or with one that is not JSON, is left out of the list. The walk
      // goes on with the next folder, so one damaged entry does not hide the others.
      if (!text) continue;
      marker = zorv::json::parse_value_or_discarded(*text);
      if (marker.is_discarded()) continue;
    } catch (const std::exception&) {
      continue;
    }
    // Gives an empty string when the key is absent or not a string, or when the marker is not an
    // object. The entry is still listed, with that field blank.
    auto text_of = [&](const char* key) -> std::string {
      if (!marker.is_object()) return {};
      auto f = marker.find(key);
      return f != marker.end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    std::optional<Project> project;
    try {
      if (auto text = internal::read_file(dir / "project.json")) {
        // A project file that does not parse leaves the project empty; the entry can still appear,
        // under the title for unknown projects.
        if (auto parsed = json::from_text<Project>(*text)) project = std::move(*parsed);
      }
    } catch (const std::exception&) {
      project.reset();
    }
    if (filter) {
      // An unreadable project counts as having no organisation, so a filter that names one leaves
      // it out.
      const std::optional<std::string> org = project ? project->org_id : std::nullopt;
      if (!same_org(org, *filter)) continue;
    }
    types::TrashEntry entry;
    entry.project_id = text_of("project_id");
    entry.title = project ? project->title : std::string(types::kUnknownTitle);
    entry.deleted_at = text_of("deleted_at");
    entry.expires_at = text_of("expires_at");
    const SystemTime expiry = parse_expiry(entry.expires_at);
    if (expiry >= far_future()) {
      entry.days_left = types::kDaysLeftNever;
    } else {
      const std::int64_t seconds =
          std::chrono::duration_cast<std::chrono::seconds>(expiry - clock().now_utc()).count();
      // Part days are rounded up: 1 second left gives 1, 86400 seconds give 1, and 90000 give
      // (90000 + 86399) / 86400 = 2. Thus 0 means the time is up, and the cap keeps a distant date
      // within the value used for never.
      entry.days_left =
          seconds <= 0 ? 0
                       : static_cast<std::uint32_t>(std::min<std::int64_t>(
                             (seconds + kDaySeconds - 1) / kDaySeconds, types::kDaysLeftNever));
    }
    out.push_back(std::move(entry));
  }
  // Newest first, with entries that lack a deletion time at the end. The times are compared as
  // text, which follows time order as long as they share one format and offset. Equal times keep
  // the order of the folder walk.
  std::stable_sort(out.begin(), out.end(), [](const types::TrashEntry& a,
                                              const types::TrashEntry& b) {
    if (a.deleted_at.empty() != b.deleted_at.empty()) return b.deleted_at.empty();
    return a.deleted_at > b.deleted_at;
  });
  return out;
}

std::uint32_t purge_expired_trash() {
  const std::optional<std::uint32_t> days = cleanup_days();
  // The present setting decides only whether purging runs at all. When it runs, the stored expiry
  // counts: a project deleted under 30 days keeps that date after the setting is changed to 7.
  if (!days || *days == 0) return 0;
  const SystemTime now = clock().now_utc();
  std::uint32_t purged = 0;
  for (const types::TrashEntry& entry : list_trash_filtered(std::nullopt)) {
    // An entry is due from the exact moment of its expiry. The time is read once before the loop,
    // so all entries are judged against the same moment.
    if (now < parse_expiry(entry.expires_at)) continue;
    // The list was completed before the first purge, so removing folders here cannot disturb the
    // walk through the trash folder.
    purge_project(entry.project_id);
    ++purged;
  }
  return purged;
}

}  // namespace zorv::registry
