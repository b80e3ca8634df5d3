/*
 * Creates, changes and deletes the rows of clients and talents together with their folders, using
 * one set of templates driven by EntityTraits. Creation marks and makes a folder first, then saves
 * the row under the ownership lock, and afterwards queues the sync and adds a default project.
 * Deletion writes a journal and a manifest, renames the folder into a staging area and saves the
 * registry, which is the commit point. A failure before that point is rolled back, and later
 * clean-up failures are logged. Start-up reads the remaining manifests and finishes or undoes each
 * delete, depending on whether the registry still holds the row.
 */
#include "registry/internal/entity_store.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

#include "chat/general_history.hpp"
#include "chat/message.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "memory/feed.hpp"
#include "registry/backup_scrub.hpp"
#include "registry/clients.hpp"
#include "registry/entity_recovery.hpp"
#include "registry/internal/creation_marks.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/orgs.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/talent.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "workspace/chat_history.hpp"

namespace zorv::registry::internal {

namespace {

namespace fs = std::filesystem;
using types::Project;
using types::Registry;

constexpr std::string_view kDefaultColor = "#6366f1";
// Lower case and without the dot, since callers compare against folded extensions. The order
// matters too: find_entity_picture returns the first match, so png comes before jpg.
constexpr std::array<std::string_view, 5> kPictureExtensions = {"png", "jpg", "jpeg", "webp", "gif"};
// The limit for one entity over all its projects, not per project.
constexpr std::size_t kPreviewCount = 3;
// Fresh ids are 8 random hex digits; a run of collisions this long means a broken random source.
constexpr int kIdAttempts = 64;

auto logger() { return log::logger("clients"); }

std::string lower_noun(std::string_view noun) { return text::to_ascii_lowercase(noun); }

template <class Row>
auto find_row(std::vector<Row>& rows, std::string_view id) {
  return std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
}

// Clients and talents keep their folders under one root, so an id must be free in both lists.
bool id_in_use(const Registry& r, std::string_view id) {
  return std::any_of(r.clients.begin(), r.clients.end(), [&](const auto& c) { return c.id == id; }) ||
         std::any_of(r.talents.begin(), r.talents.end(), [&](const auto& t) { return t.id == id; });
}

// Reserves a folder for a new client or talent: an id that no row uses, whose folder under the
// entities root this call created.
std::pair<std::string, fs::path> reserve_entity_folder(const Registry& registry) {
  const fs::path root = entities_root();
  check(fsutil::create_dir_all(root));
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string id = ids::short_id();
    if (id_in_use(registry, id)) continue;
    const fs::path dir = root / id;
    // Marked first, so that a creation killed before its row is saved leaves a folder start-up
    // removes. Exclusive: a folder that already exists belongs to someone else (or to a staged
    // delete).
    mark_creating(CreationKind::Entity, id);
    // Three outcomes: an error, false when the folder already existed, and true when this call
    // made it. Only false drops the mark at once and tries another id.
    auto made = fsutil::create_dir_new(dir);
    // A failed creation keeps its mark: the folder may exist all the same (a failed flush).
    if (made && !*made) unmark_creating(CreationKind::Entity, id);
    if (!made) throw std::move(made.error());
    if (!*made) continue;
    return {std::move(id), dir};
  }
  throw AppError::io(IoKind::AlreadyExists, "no free client id found");
}

// Updates the stored link first and the caller's copy of the row second, so the copy does not
// claim a link that failed.
void link_default_project(types::Client& row, const std::string& project_id) {
  clients::link_client_to_project(project_id, row.id);
  row.project_ids.push_back(project_id);
}

void link_default_project(types::Talent& row, const std::string& project_id) {
  talent::link_talent_to_project(project_id, row.id);
  // The copy may already list the project, and a second entry would be a duplicate.
  if (std::find(row.project_ids.begin(), row.project_ids.end(), project_id) == row.project_ids.end())
    row.project_ids.push_back(project_id);
}

// Answers the card and detail questions from files on disk. What cannot be read becomes nullopt or
// is left out, so one damaged folder does not stop the rest from being shown.
class FolderLookups final : public types::EntityLookups {
 public:
  std::optional<types::ClientProfile> profile(std::string_view entity_id) override {
    // A profile that cannot be read shows as no facts on the card and the detail.
    auto profile = memory::load_profile(entity_id);
    if (!profile) return std::nullopt;
    return std::move(*profile);
  }
  // nullopt means the feed could not be read, which differs from 0 for a feed that is empty.
  std::optional<std::size_t> memory_count(std::string_view entity_id) override {
    try {
      if (auto feed = memory::read_memory_feed(entity_id)) return feed->size();
    } catch (const AppError&) {
    }
    return std::nullopt;
  }
  std::optional<std::size_t> chat_message_count(std::string_view project_id) override {
    if (!fsutil::safe_segment(project_id)) return std::nullopt;
    // The chat store's thread "general" once start-up installed it; the legacy file before.
    auto general = chat::load_general_history(project_id);
    auto history =
        general ? std::move(*general) : workspace::load_chat_history<chat::Message>(project_id);
    if (!history) return std::nullopt;
    return history->size();
  }
  std::optional<std::string> picture_path(std::string_view entity_id) override {
    if (!fsutil::safe_segment(entity_id)) return std::nullopt;
    if (auto p = find_entity_picture(entity_id)) return path_text(*p);
    return std::nullopt;
  }
  // Takes pictures project by project in the given order until three are found. With two pictures
  // in the first project and five in the second, the result is both from the first and the first
  // one by path from the second.
  std::vector<std::string> previews(const std::vector<std::string>& project_ids,
                                    const Registry&) override {
    std::vector<std::string> out;
    for (const std::string& id : project_ids) {
      if (out.size() >= kPreviewCount) break;
      fs::path images;
      try {
        images = project_dir_path(id) / "images";
      } catch (const AppError&) {
        continue;
      }
      std::vector<fs::path> found;
      std::error_code ec;
      // The error_code forms keep a missing "images" folder from throwing: the loop then does not
      // start and the project adds nothing.
      for (fs::directory_iterator it(images, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string ext = it->path().extension().string();
        // Needed before substr(1), which throws on an empty view.
        if (ext.empty()) continue;
        ext = text::to_ascii_lowercase(std::string_view(ext).substr(1));
        if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) !=
            kPictureExtensions.end())
          found.push_back(it->path());
      }
      // Directory order is unspecified; sorting makes the same files give the same previews on
      // each call.
      std::sort(found.begin(), found.end());
      for (const fs::path& p : found) {
        if (out.size() >= kPreviewCount) break;
        out.push_back(path_text(p));
      }
    }
    return out;
  }
};

// ---- staged deletes ----

// What start-up needs to finish or undo a delete cut short: written before the entity's folder
// is staged, removed after the last step.
struct StagedDelete {
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> org_id;
  // Tells this row from a later one with the same id; recovery compares both before it decides
  // whether the delete was committed.
  std::string created_at;
  // The publication prepared for this delete, or empty when the journal call returned none.
  std::optional<PendingRegistryDelete> journal;
};

std::string manifest_text(const StagedDelete& s) {
  nlohmann::ordered_json m;
  m["entity_type"] = s.entity_type;
  m["entity_id"] = s.entity_id;
  // A missing organisation is written as null, which parse_manifest reads back as no value.
  m["org_id"] = s.org_id ? nlohmann::ordered_json(*s.org_id) : nlohmann::ordered_json(nullptr);
  m["created_at"] = s.created_at;
  if (s.journal) {
    m["journal"] = {{"org_id", s.journal->org_id},
                    {"entity_type", s.journal->entity_type},
                    {"entity_id", s.journal->entity_id},
                    {"path", s.journal->journal_path.string()}};
  } else {
    m["journal"] = nullptr;
  }
  return m.dump(2);
}

// Type, id and creation time are required, because recovery cannot judge the delete without them.
// The organisation and the journal may be missing.
std::optional<StagedDelete> parse_manifest(std::string_view text) {
  const nlohmann::json m = zorv::json::parse_value_or_discarded(text);
  if (!m.is_object()) return std::nullopt;
  // Gives nullopt both for a missing key and for a value that is not a string.
  auto str = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  StagedDelete s;
  auto type = str(m, "entity_type");
  auto id = str(m, "entity_id");
  auto created = str(m, "created_at");
  if (!type || !id || !created) return std::nullopt;
  s.entity_type = *type;
  s.entity_id = *id;
  s.created_at = *created;
  s.org_id = str(m, "org_id");
  if (auto j = m.find("journal"); j != m.end() && j->is_object()) {
    auto jo = str(*j, "org_id");
    auto jt = str(*j, "entity_type");
    auto ji = str(*j, "entity_id");
    auto jp = str(*j, "path");
    // Taken only when all four parts are strings; otherwise the manifest still counts, as one
    // without a journal.
    if (jo && jt && ji && jp) s.journal = PendingRegistryDelete{*jo, *jt, *ji, fs::path(*jp)};
  }
  return s;
}

// An absent manifest is no error, so a rollback may call this even if the manifest was not
// written.
void remove_manifest(const fs::path& manifest) {
  if (entry_exists(manifest)) check(fsutil::remove_file_durable(manifest));
}

// The steps after the registry save: scrub the backups, publish, drop the staged folder and the
// manifest. A scrub or clean-up failure keeps the manifest, so the next start finishes the job.
void finish_committed(const StagedDelete& s, const Registry* saved) {
  const fs::path staging = entity_delete_staging_dir();
  // A failed scrub does not stop the publication below; it only holds back the clean-up, so that
  // folder and manifest remain for the next start.
  bool done = true;
  try {
    (void)scrub_registry_backups_for_deleted_entity(registry_path(), s.entity_type, s.entity_id,
                                                    s.org_id, s.created_at);
  } catch (const AppError& e) {
    logger()->warn("registry backup scrub for {} {} failed: {}", s.entity_type, s.entity_id,
                   e.what());
    done = false;
  }
  // Recovery passes no registry, so it does not publish from here. A failed publication is logged
  // and does not hold back the clean-up.
  if (saved && s.journal) {
    try {
      neighbours().registry_journal->publish_registry_delete(*s.journal, *saved);
    } catch (const AppError& e) {
      logger()->warn("{} delete publication retained for recovery: {}", s.entity_type, e.what());
    }
  }
  if (!done) return;
  const fs::path staged = staging / s.entity_id;
  // An entity that had no folder was never staged, and then only the manifest is left to remove.
  if (entry_exists(staged)) {
    if (auto removed = fsutil::remove_dir_all_durable(staged); !removed) {
      logger()->warn("staged folder of {} {} not removed: {}", s.entity_type, s.entity_id,
                     removed.error().what());
      // Keeps the manifest, because start-up finds staged folders through their manifests alone.
      return;
    }
  }
  try {
    remove_manifest(staging / (s.entity_id + ".json"));
  } catch (const AppError& e) {
    logger()->warn("delete manifest of {} {} not removed: {}", s.entity_type, s.entity_id, e.what());
  }
}

// True while the registry still holds the very row being deleted, which means the delete was not
// committed.
template <class Row>
bool holds_incarnation(Registry& reg, std::string_view id, std::string_view created_at) {
  auto& rows = EntityTraits<Row>::rows(reg);
  return std::any_of(rows.begin(), rows.end(),
                     [&](const Row& r) { return r.id == id && r.created_at == created_at; });
}

// Writes project.json again from the registry for each project that links the entity. A delete cut
// short may already have written those files without the link, while the registry still has it.
// Projects without a folder are skipped.
template <class Row>
void relink_mirrors(const Registry& reg, std::string_view id) {
  for (const Project& p : reg.projects) {
    if (!EntityTraits<Row>::links(p, id)) continue;
    const fs::path dir = project_dir_path(p.id);
    if (!is_dir(dir)) continue;
    check(fsutil::write_atomic(dir / "project.json", json::to_pretty(p)));
  }
}

}  // namespace

fs::path entities_root() { return fsutil::data_root() / "clients"; }
// Lies beside the entity folders under the data root, so that staging and undoing are renames and
// copy nothing.
fs::path entity_delete_staging_dir() { return fsutil::data_root() / ".entity-delete-staging"; }

AppError entity_not_found(std::string_view noun, std::string_view id) {
  return AppError::client(404, std::string(noun) + " " + std::string(id) + " not found");
}

// Answers a copy of the row and takes no ownership lock itself, so the row may change afterwards.
// An unknown id gives 404; a row of another organisation, or of none, gives 403.
template <class Row>
Row require_entity_in_org(std::string_view id, std::string_view org_id) {
  using T = EntityTraits<Row>;
  check(fsutil::safe_segment(id));
  check(fsutil::safe_segment(org_id));
  Registry reg = load_registry();
  auto& rows = T::rows(reg);
  const auto row = find_row(rows, id);
  if (row == rows.end()) throw entity_not_found(T::kNoun, id);
  if (!row->org_id || *row->org_id != org_id) {
    throw AppError::client(
        403, "That " + lower_noun(T::kNoun) + " does not belong to the captured workspace.");
  }
  return *row;
}

template <class Row>
Row create_entity(std::string_view name, std::string_view monogram, std::string_view color,
                  std::optional<std::string_view> org_id, const std::function<void(Row&)>& fill) {
  using T = EntityTraits<Row>;
  Row row;
  row.name = std::string(name);
  // A given monogram is stored as passed here, while update_entity_monogram runs its text through
  // monogram_from.
  row.monogram = monogram.empty() ? types::monogram_from(name) : std::string(monogram);
  row.color = color.empty() ? std::string(kDefaultColor) : std::string(color);
  row.created_at = timefmt::now_rfc3339();
  // Runs before the organisation and the id are set, so the callback can replace the name or
  // colour but not choose those two when they are assigned below.
  if (fill) fill(row);

  // Read without the lock, only to pick an organisation and a likely free id; both are looked at
  // again further down.
  const Registry before = load_registry();
  // A row in no organisation would be an orphan no list shows and no workspace syncs.
  if (org_id)
    row.org_id = require_known_org(before, *org_id);
  else if (!before.orgs.empty())
    row.org_id = before.orgs.front().id;
  auto [id, dir] = reserve_entity_folder(before);
  row.id = id;
  try {
    // The folder gets its files before the row is saved, so a row that appears in the registry has
    // them in place. This work also stays outside the lock.
    check(fsutil::write_atomic(dir / std::string(T::kRowFile), json::to_pretty(row)));
    check(fsutil::write_atomic(dir / "profile.json", json::to_pretty(types::ClientProfile{})));
    RegistryOwnership lock = lock_registry_ownership();
    // Loaded again under the lock, because others may have saved since the first read; pushing
    // onto the older copy would lose their changes.
    Registry reg = load_registry();
    // Another creation may have registered the id between the two reads.
    if (id_in_use(reg, id)) {
      throw AppError::io(IoKind::AlreadyExists, "client id " + id + " is already registered");
    }
    // The organisation the caller named may have been removed in the meantime.
    if (org_id) (void)require_known_org(reg, *row.org_id);
    T::rows(reg).push_back(row);
    save_registry(reg);
  } catch (const AppError&) {
    // Nothing refers to the new folder yet; leaving it would only block its id.
    std::error_code ec;
    fs::remove_all(dir, ec);
    // If the folder could not be removed completely, the mark stays and start-up removes the rest.
    if (!ec) unmark_creating(CreationKind::Entity, id);
    throw;
  }
  unmark_creating(CreationKind::Entity, id);

  // The activity log belongs to an organisation, so a row without one gets no entry.
  if (row.org_id) {
    append_activity(*row.org_id, std::string(T::kType) + ".created", T::kType, row.id,
                    "Created " + std::string(T::kType) + " " + row.name);
  }
  queue_entity_upsert(row);

  std::optional<Project> project;
  // The row is saved and stands by now. A default project that cannot be made or linked is only
  // logged, and the caller still gets the entity, without that project.
  try {
    project = create_project_inner("default", row.org_id ? std::optional<std::string_view>(*row.org_id)
                                                         : std::nullopt,
                                   true);
  } catch (const AppError& e) {
    logger()->warn("default project skipped for {} {}: {}", T::kType, row.id, e.what());
  }
  if (project) {
    try {
      link_default_project(row, project->id);
    } catch (const AppError& e) {
      logger()->warn("default project link failed for {} {}: {}", T::kType, row.id, e.what());
    }
  }
  return row;
}

// The callback edits a freshly loaded row under the ownership lock, so concurrent updates do not
// overwrite each other. If it throws, nothing is saved or queued.
template <class Row>
Row update_entity(std::string_view id, const std::function<void(Row&)>& change) {
  using T = EntityTraits<Row>;
  Row updated;
  {
    RegistryOwnership lock = lock_registry_ownership();
    Registry reg = load_registry();
    auto& rows = T::rows(reg);
    auto row = find_row(rows, id);
    if (row == rows.end()) throw entity_not_found(T::kNoun, id);
    change(*row);
    updated = *row;
    save_registry(reg);
  }
  // Queued after the lock is released and only if the save did not throw, from a copy because the
  // registry object is gone by then.
  queue_entity_upsert(updated);
  return updated;
}

std::optional<fs::path> find_entity_picture(std::string_view id) {
  // An id that cannot name a folder has no picture: never look outside the entity folders.
  if (!fsutil::safe_segment(id)) return std::nullopt;
  const fs::path dir = entities_root() / std::string(id);
  for (std::string_view ext : kPictureExtensions) {
    fs::path p = dir / ("picture." + std::string(ext));
    // A lookup error counts as no such file, and the next extension is tried.
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string set_entity_picture(std::string_view id, std::string_view file_name,
                               std::span<const std::uint8_t> bytes) {
  check(fsutil::safe_segment(id));
  check(fsutil::safe_segment(file_name));
  const fs::path dir = entities_root() / std::string(id);
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  // Only the last extension of the name is used: "portrait.final.JPEG" gives jpeg and "photo.tiff"
  // falls back to png. A name without a dot is taken whole, so "webp" gives webp.
  const auto dot = file_name.rfind('.');
  std::string ext = text::to_ascii_lowercase(
      dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) ==
      kPictureExtensions.end())
    ext = "png";
  const fs::path target = dir / ("picture." + ext);
  check(fsutil::write_atomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // The new picture lands before the others go, so a crash in between leaves one of them.
  for (std::string_view other : kPictureExtensions) {
    // An old picture with an earlier extension would win the lookup: a remaining picture.png would
    // hide a new picture.webp.
    if (other != ext) (void)fsutil::remove_file_durable(dir / ("picture." + std::string(other)));
  }
  return path_text(target);
}

types::EntityLookups& entity_lookups() {
  // Stateless: one instance serves every thread.
  static FolderLookups lookups;
  return lookups;
}

// Turns the exception for a project id without a usable path into nullopt, which is how this
// callback type reports failure.
types::ProjectDirFn project_dir_fn() {
  return [](std::string_view project_id) -> std::optional<fs::path> {
    try {
      return project_dir_path(project_id);
    } catch (const AppError&) {
      return std::nullopt;
    }
  };
}

namespace {

// The member pointer picks the outbox method for the row type, so both sorts share one error path.
// Nothing derived from std::exception leaves here, because the row is already saved.
template <class Row>
void queue_row(const Row& row,
               SyncOutbox::Enqueued (SyncOutbox::*enqueue)(const Row&)) noexcept {
  try {
    // The local shared_ptr keeps the outbox alive during the call, even if the neighbours are
    // replaced meanwhile.
    const std::shared_ptr<SyncOutbox> outbox = neighbours().outbox;
    (void)((*outbox).*enqueue)(row);
  } catch (const std::exception& e) {
    // The row's intent stays committed: sync's recovery pass queues it.
    logger()->warn("{} publication retained for recovery: {}", EntityTraits<Row>::kType, e.what());
  }
}

}  // namespace

void queue_entity_upsert(const types::Client& row) noexcept {
  queue_row(row, &SyncOutbox::enqueue_client_upsert_fallible);
}
void queue_entity_upsert(const types::Talent& row) noexcept {
  queue_row(row, &SyncOutbox::enqueue_talent_upsert_fallible);
}

// Writes the project files first and the registry last, so the registry save decides whether the
// change counts. If a step before that fails, the project files return to their earlier content
// and the first error is passed on.
void save_with_project_files(const Registry& registry, const std::vector<Project>& projects) {
  struct Previous {
    fs::path file;
    // Empty when read_file gave nothing; restoring then means removing the file.
    std::optional<std::string> bytes;
  };
  std::vector<Previous> written;
  auto restore = [&] {
    // Backwards, so that a file written twice ends with its oldest content.
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      fsutil::Status back = it->bytes ? fsutil::write_atomic(it->file, *it->bytes)
                                      : fsutil::remove_file_durable(it->file);
      // One file that cannot be restored is logged, and the others are still tried.
      if (!back) {
        logger()->warn("project file {} not restored: {}", path_text(it->file), back.error().what());
      }
    }
  };
  try {
    for (const Project& p : projects) {
      const fs::path file = project_dir_path(p.id) / "project.json";
      // Recorded before the write: a write that fails after replacing the file (its folder
      // flush) must be undone too.
      written.push_back(Previous{file, read_file(file)});
      check(fsutil::write_atomic(file, json::to_pretty(p)));
    }
    save_registry(registry);
  } catch (const AppError& failure) {
    // A save whose last step (the folder flush) failed has replaced the file all the same; the
    // change then stands and undoing the project files would contradict it.
    if (registry_saved_despite_error(registry)) {
      logger()->warn("registry saved despite a reported failure: {}", failure.what());
      return;
    }
    restore();
    throw;
  }
}

template <class Row>
void delete_entity_from_org(std::string_view id, std::string_view org_id,
                            memory::DistillHolder held) {
  using T = EntityTraits<Row>;
  // Released when this returns, whatever the outcome.
  memory::DistillHolder distilling = std::move(held);
  check(fsutil::safe_segment(org_id));
  Row row;
  {
    // Held from the first check to the clean-up, so no other holder can change the registry in
    // between. The entity's feed lock is taken second, and keeps that order with the ownership
    // lock.
    RegistryOwnership ownership = lock_registry_ownership();
    // The mutex lives as long as the process (the barrier map keeps every entry).
    std::lock_guard barrier(*memory::feed_disk_lock(id));
    Registry reg = load_registry();
    auto& rows = T::rows(reg);
    auto found = find_row(rows, id);
    if (found == rows.end()) throw entity_not_found(T::kNoun, id);
    if (!found->org_id || *found->org_id != org_id) {
      throw AppError::client(
          403, "That " + lower_noun(T::kNoun) + " does not belong to the captured workspace.");
    }
    check(fsutil::safe_segment(id));
    // A copy, because the row is erased from the registry below while the manifest, the messages
    // and the activity entry still need it.
    row = *found;

    // Copies taken while the links are still present, as the journal describes the projects before
    // the change.
    std::vector<Project> touched;
    for (const Project& p : reg.projects) {
      if (T::links(p, id)) touched.push_back(p);
    }
    const std::string summary = "Deleted " + std::string(T::kType) + " " + row.name;
    StagedDelete staged_delete{std::string(T::kType), row.id, row.org_id, row.created_at, std::nullopt};
    // Comes before the first change on disk, so a crash later on finds the intended delete
    // recorded. Each failure caught below cancels it.
    staged_delete.journal = neighbours().registry_journal->journal_registry_delete(
        row.org_id, T::kType, id, row.created_at, touched, {}, {}, summary);

    const fs::path staging = entity_delete_staging_dir();
    const fs::path manifest = staging / (row.id + ".json");
    const fs::path live = entities_root() / row.id;
    const fs::path staged = staging / row.id;
    bool staging_started = false;
    try {
      // Files of an earlier delete with this id must not be overwritten. As staging_started is
      // still false, the handler below leaves them alone and cancels only the new journal.
      if (entry_exists(manifest) || entry_exists(staged)) {
        throw AppError::config("an earlier deletion of " + std::string(T::kType) + " " + row.id +
                               " is waiting for recovery");
      }
      // Set before the write, since a write that reports failure may still have left a manifest to
      // remove.
      staging_started = true;
      // The manifest must be on disk before the folder moves: a crash between the two leaves a
      // record that recovery can act on, whereas a moved folder without one would not be found.
      check(fsutil::write_atomic(manifest, manifest_text(staged_delete)));
      // An entity may have no folder; then there is nothing to stage and the delete goes on.
      if (is_dir(live)) check(fsutil::rename_durable(live, staged));
      ZORV_FAIL_POINT("entity_delete.after_stage");
      std::vector<Project> changed;
      for (Project& p : reg.projects) {
        if (!T::links(p, id)) continue;
        // Links go from the registry copy here, and the changed projects are collected so that
        // their project.json files are written along with the same save.
        T::drop_link(p, id);
        changed.push_back(p);
      }
      // The row and the links to it leave the registry in one save, so no saved state has a link
      // to a missing row.
      rows.erase(find_row(rows, id));
      save_with_project_files(reg, changed);
    } catch (const AppError& failure) {
      // Judged by what is on disk: a step that failed after acting (a folder flush after a
      // rename or a write) has still moved or written its file.
      if (staging_started && entry_exists(staged) && !entry_exists(live)) {
        if (auto back = fsutil::rename_durable(staged, live); !back) {
          // The manifest stays: the next start puts the folder back.
          throw AppError::config(std::string(T::kType) + " " + row.id +
                                 " registry commit failed (" + failure.what() +
                                 "); storage rollback also failed (" + back.error().what() + ")");
        }
      }
      if (staging_started) {
        try {
          // Reached only when the folder is back or was not staged, so the manifest has nothing
          // left to describe.
          remove_manifest(manifest);
        } catch (const AppError& e) {
          logger()->warn("delete manifest of {} not removed: {}", row.id, e.what());
        }
      }
      // A cancel that fails is the error to report: its journal would publish a delete that
      // did not happen, until the recovery finds the row and drops it.
      if (staged_delete.journal)
        neighbours().registry_journal->cancel_registry_delete(*staged_delete.journal);
      throw;
    }
    ZORV_FAIL_POINT("entity_delete.after_save");
    // The registry no longer holds the row, so there is no way back from here: an AppError in
    // these steps is logged, and the delete still counts as done.
    finish_committed(staged_delete, &reg);
  }
  if (row.org_id) {
    // Written after both locks are released, from the copied row.
    append_activity(*row.org_id, std::string(T::kType) + ".deleted", T::kType, row.id,
                    "Deleted " + std::string(T::kType) + " " + row.name);
  }
}

template <class Row>
Row update_entity_color(std::string_view id, std::string_view color) {
  return update_entity<Row>(id, [&](Row& row) {
    const std::string_view trimmed = text::trim(color);
    // A blank colour keeps the present one, although the row is still saved and queued.
    if (!trimmed.empty()) row.color = std::string(trimmed);
  });
}

template <class Row>
Row update_entity_monogram(std::string_view id, std::string_view monogram) {
  return update_entity<Row>(id, [&](Row& row) {
    const std::string_view trimmed = text::trim(monogram);
    // Blank text falls back to the row's name, so clearing the monogram brings back the derived
    // one.
    row.monogram = types::monogram_from(trimmed.empty() ? std::string_view(row.name) : trimmed);
  });
}

// The template bodies are in this source file, so both row types are instantiated here for the
// callers in others. A new row type needs its own set.
template types::Client update_entity_color<types::Client>(std::string_view, std::string_view);
template types::Talent update_entity_color<types::Talent>(std::string_view, std::string_view);
template types::Client update_entity_monogram<types::Client>(std::string_view, std::string_view);
template types::Talent update_entity_monogram<types::Talent>(std::string_view, std::string_view);
template types::Client require_entity_in_org<types::Client>(std::string_view, std::string_view);
template types::Talent require_entity_in_org<types::Talent>(std::string_view, std::string_view);
template types::Client create_entity<types::Client>(std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::optional<std::string_view>,
                                                    const std::function<void(types::Client&)>&);
template types::Talent create_entity<types::Talent>(std::string_view, std::string_view,
                                                    std::string_view,
                                                    std::optional<std::string_view>,
                                                    const std::function<void(types::Talent&)>&);
template types::Client update_entity<types::Client>(std::string_view,
                                                    const std::function<void(types::Client&)>&);
template types::Talent update_entity<types::Talent>(std::string_view,
                                                    const std::function<void(types::Talent&)>&);
template void delete_entity_from_org<types::Client>(std::string_view, std::string_view,
                                                    memory::DistillHolder);
template void delete_entity_from_org<types::Talent>(std::string_view, std::string_view,
                                                    memory::DistillHolder);

}  // namespace zorv::registry::internal

namespace zorv::registry {

std::uint32_t recover_staged_entity_deletions() {
  namespace fs = std::filesystem;
  using internal::StagedDelete;
  const fs::path staging = internal::entity_delete_staging_dir();
  std::vector<fs::path> manifests;
  std::error_code ec;
  // Manifests are collected first and settled afterwards, because settling renames and removes
  // entries of this folder. A missing folder sets the error code and leaves the list empty.
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fsutil::is_atomic_write_temp(name)) {
      // A manifest write cut short: its delete never staged anything.
      internal::check(fsutil::remove_file_durable(it->path()));
    } else if (it->path().extension() == ".json") {
      manifests.push_back(it->path());
    }
  }
  std::sort(manifests.begin(), manifests.end());
  std::uint32_t settled = 0;
  for (const fs::path& manifest : manifests) {
    std::optional<StagedDelete> s;
    if (auto text = internal::read_file(manifest)) s = internal::parse_manifest(*text);
    // The id must be a plain segment before it forms paths, and only the two known types have rows
    // to compare. Other manifests stay and are not counted.
    if (!s || !fsutil::safe_segment(s->entity_id) ||
        (s->entity_type != "client" && s->entity_type != "talent")) {
      internal::logger()->warn("unreadable delete manifest {} left in place",
                               internal::path_text(manifest));
      continue;
    }
    // Taken and released for each manifest, with a fresh registry, since settling the previous one
    // may have taken time.
    RegistryOwnership ownership = lock_registry_ownership();
    Registry reg = load_registry();
    // Compares id and creation time: if row "1a2b3c4d" was deleted and a later row has the same id
    // but another time, the delete counts as committed and only the staged folder is removed.
    const bool present =
        s->entity_type == "client"
            ? internal::holds_incarnation<types::Client>(reg, s->entity_id, s->created_at)
            : internal::holds_incarnation<types::Talent>(reg, s->entity_id, s->created_at);
    if (present) {
      // The registry save never happened: the delete is undone.
      const fs::path staged = staging / s->entity_id;
      const fs::path live = internal::entities_root() / s->entity_id;
      // Moves the folder back only if nothing stands in its place. If the crash came before
      // staging, the live folder is still there and needs no move.
      if (internal::entry_exists(staged) && !internal::entry_exists(live)) {
        internal::check(fsutil::rename_durable(staged, live));
      }
      if (s->entity_type == "client")
        internal::relink_mirrors<types::Client>(reg, s->entity_id);
      else
        internal::relink_mirrors<types::Talent>(reg, s->entity_id);
      if (s->journal) neighbours().registry_journal->cancel_registry_delete(*s->journal);
      // Last, so that a failure in the steps above keeps the manifest and the next start repeats
      // the undo.
      internal::remove_manifest(manifest);
    } else {
      internal::finish_committed(*s, nullptr);
    }
    // Counts manifests acted on, including one whose clean-up failed and which therefore remains
    // for the next start.
    ++settled;
  }
  return settled;
}

}  // namespace zorv::registry
