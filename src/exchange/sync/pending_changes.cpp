#include "sync/pending_changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "registry/neighbours.hpp"
#include "registry/registry_cache.hpp"
#include "store/fsutil.hpp"
#include "sync/doc_intent.hpp"
#include "sync/push.hpp"
#include "sync/registry_intent.hpp"
#include "sync/registry_journal.hpp"

namespace zorv::sync {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDocumentKinds[] = {"board", "comments", "shotlists"};

void pending_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

bool is_outbox_file_name(const PendingPaths& paths, std::string_view name) {
  return name == paths.outbox_file_name || name == paths.sending_file_name ||
         name.starts_with(paths.backup_name_prefix);
}

// What identifies the content of one outbox file without reading it.
struct FileStamp {
  std::string name;
  registry::FileIdentity identity;
  bool operator==(const FileStamp&) const = default;
};

// The workspace's outbox files in listing order, with their stamps. The caller holds the
// JSON-lines lock. A file that vanished between the listing and its stat is left out, as a scan
// would no longer find it.
std::vector<FileStamp> list_outbox_files(const PendingPaths& paths) {
  std::vector<FileStamp> out;
  std::error_code ec;
  fs::directory_iterator it(paths.activity_dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    const std::string name = it->path().filename().string();
    if (!is_outbox_file_name(paths, name)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw AppError::from_errno(errno);
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(FileStamp{
        name, registry::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino),
                                     static_cast<std::int64_t>(st.st_size),
                                     st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                                     st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec}});
  }
  if (ec) throw AppError::from_error_code(ec);
  return out;
}

// Calls `on_change` for each change of one outbox file's text, in line order, until it answers
// true; answers whether it did. Blank lines are skipped; a line that does not read throws its
// Json error, one of another workspace "Invalid pending sync workspace".
template <class OnChange>
bool walk_outbox_text(std::string_view text, std::string_view workspace_id, OnChange&& on_change) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    std::expected<OutboxChange, json::JsonError> change = read_outbox_change(line);
    if (!change) throw change.error().to_app_error();
    if (change->workspace_id != workspace_id) {
      throw AppError::config("Invalid pending sync workspace");
    }
    if (on_change(*change)) return true;
  }
  return false;
}

std::string read_text(const fs::path& path) {
  std::expected<std::string, AppError> bytes = fsutil::read_file_bytes(path);
  if (!bytes) throw std::move(bytes.error());
  return std::move(*bytes);
}

bool planned_post_names(const OutboxChange& change, std::string_view project_id) {
  if (change.entity_type != "planned_post" || !change.payload || !change.payload->is_object())
    return false;
  const auto it = change.payload->find("project_id");
  return it != change.payload->end() && it->is_string() &&
         it->get_ref<const std::string&>() == project_id;
}

bool change_matches(const OutboxChange& change, std::string_view entity_type,
                    std::string_view entity_id, bool project_wide) {
  if (!project_wide) return change.entity_id == entity_id && change.entity_type == entity_type;
  return change.entity_id == entity_id || planned_post_names(change, entity_id);
}

bool journal_names(const PendingPaths& paths, std::string_view workspace_id,
                   std::string_view entity_id) {
  std::error_code ec;
  if (!fs::is_directory(paths.registry_delete_journals, ec)) return false;
  fs::directory_iterator it(paths.registry_delete_journals, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    // A journal being written (or left half-written by a crash) lies beside the journals as
    // write_atomic's temporary file; it is no journal yet.
    if (fsutil::is_atomic_write_temp(it->path().filename().string())) continue;
    if (!it->is_regular_file(ec)) continue;
    const std::string bytes = read_text(it->path());
    std::expected<RegistryDeleteJournal, json::JsonError> journal =
        read_registry_delete_journal(bytes);
    if (!journal) throw journal.error().to_app_error();
    pending_check(validate_registry_delete_journal(*journal));
    if (journal->org_id != workspace_id) continue;
    if (journal->entity_id == entity_id) return true;
    if (std::any_of(journal->graph_upserts.begin(), journal->graph_upserts.end(),
                    [&](const RegistryGraphUpsert& row) { return row.entity_id == entity_id; }))
      return true;
  }
  if (ec) throw AppError::from_error_code(ec);
  return false;
}

bool ask(const std::function<bool(std::string_view, std::string_view)>& slot,
         std::string_view workspace_id, std::string_view id) {
  return slot ? slot(workspace_id, id) : false;
}

// Steps after the outbox: journals, registry intents, the entity's own store.
bool pending_beyond_outbox(const PendingPaths& paths, std::string_view workspace_id,
                           std::string_view entity_type, std::string_view entity_id,
                           bool project_wide) {
  if (journal_names(paths, workspace_id, entity_id)) return true;
  if (is_registry_entity(entity_type) &&
      sync_registry_intent::has_pending_at(paths.registry_upsert_intents, workspace_id,
                                           entity_type, entity_id)) {
    return true;
  }
  const bool document = std::find(std::begin(kDocumentKinds), std::end(kDocumentKinds),
                                  entity_type) != std::end(kDocumentKinds);
  if (document) return sync_doc_intent::has_pending(workspace_id, entity_type, entity_id);
  const StoreIntentSlots slots = store_intent_slots();
  if (entity_type == "planned_post")
    return ask(slots.planner_has_pending_intent, workspace_id, entity_id);
  if (entity_type == "explore_collection")
    return ask(slots.explore_has_pending_collection_intent, workspace_id, entity_id);
  if (!project_wide) return false;
  if (ask(slots.planner_has_pending_project_intent, workspace_id, entity_id)) return true;
  for (std::string_view kind : kDocumentKinds) {
    if (sync_doc_intent::has_pending(workspace_id, kind, entity_id)) return true;
  }
  return false;
}

}  // namespace

bool has_pending_change_at(const PendingPaths& paths, std::string_view workspace_id,
                           std::string_view entity_type, std::string_view entity_id,
                           bool project_wide) {
  pending_check(fsutil::safe_segment(workspace_id));
  {
    std::lock_guard lock(fsutil::jsonl_mutation_lock());
    for (const FileStamp& file : list_outbox_files(paths)) {
      const std::string text = read_text(paths.activity_dir / file.name);
      if (walk_outbox_text(text, workspace_id, [&](const OutboxChange& change) {
            return change_matches(change, entity_type, entity_id, project_wide);
          })) {
        return true;
      }
    }
  }
  return pending_beyond_outbox(paths, workspace_id, entity_type, entity_id, project_wide);
}

// ---- ReplayOrigin ----------------------------------------------------------------------------

namespace {

// The queued changes of one workspace's outbox files, as the questions look them up.
struct OutboxIndex {
  fs::path activity_dir;
  std::string workspace_id;
  std::uint64_t revision = 0;
  std::vector<FileStamp> files;
  std::optional<AppError> error;  // the first line that does not read or is foreign
  std::unordered_set<std::string> type_ids;  // type, "\n", id
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> post_projects;  // project ids named by planned posts

  static std::string key(std::string_view type, std::string_view id) {
    std::string k;
    k.reserve(type.size() + 1 + id.size());
    k.append(type).push_back('\n');
    k.append(id);
    return k;
  }
};

}  // namespace

struct ReplayOrigin::Cache {
  std::mutex mu;
  std::optional<OutboxIndex> outbox;
  std::optional<sync_receipts::Receipts> receipts;
  std::uint64_t receipts_revision = 0;
};

ReplayOrigin::ReplayOrigin(sync_receipts::Scope scope, std::int64_t ignore_receipts_through)
    : scope_(std::move(scope)), floor_(ignore_receipts_through), cache_(std::make_unique<Cache>()) {}
ReplayOrigin::~ReplayOrigin() = default;
ReplayOrigin::ReplayOrigin(ReplayOrigin&&) noexcept = default;
ReplayOrigin& ReplayOrigin::operator=(ReplayOrigin&&) noexcept = default;

bool ReplayOrigin::has_pending_change_at(const PendingPaths& paths, std::string_view workspace_id,
                                         std::string_view entity_type, std::string_view entity_id,
                                         bool project_wide) const {
  pending_check(fsutil::safe_segment(workspace_id));
  bool queued = false;
  {
    std::lock_guard cache_lock(cache_->mu);
    std::lock_guard lock(fsutil::jsonl_mutation_lock());
    // Read before the listing: a change queued after it raises the revision, one queued before
    // it is in the files read below.
    const std::uint64_t revision = registry::local_mutation_revision().load();
    std::vector<FileStamp> files = list_outbox_files(paths);
    std::optional<OutboxIndex>& index = cache_->outbox;
    if (!index || index->revision != revision || index->files != files ||
        index->workspace_id != workspace_id || index->activity_dir != paths.activity_dir) {
      OutboxIndex built;
      built.activity_dir = paths.activity_dir;
      built.workspace_id = std::string(workspace_id);
      built.revision = revision;
      try {
        for (const FileStamp& file : files) {
          const std::string text = read_text(paths.activity_dir / file.name);
          (void)walk_outbox_text(text, workspace_id, [&](const OutboxChange& change) {
            built.type_ids.insert(OutboxIndex::key(change.entity_type, change.entity_id));
            built.ids.insert(change.entity_id);
            if (change.entity_type == "planned_post" && change.payload &&
                change.payload->is_object()) {
              const auto it = change.payload->find("project_id");
              if (it != change.payload->end() && it->is_string())
                built.post_projects.insert(it->get<std::string>());
            }
            return false;
          });
        }
      } catch (const AppError& e) {
        built.error = e;
      }
      built.files = std::move(files);
      index = std::move(built);
    }
    if (index->error) throw *index->error;
    const std::string id(entity_id);
    queued = project_wide ? (index->ids.contains(id) || index->post_projects.contains(id))
                          : index->type_ids.contains(OutboxIndex::key(entity_type, entity_id));
  }
  return queued ||
         pending_beyond_outbox(paths, workspace_id, entity_type, entity_id, project_wide);
}

bool ReplayOrigin::already_local(std::string_view workspace_id, const RemoteChange& change) const {
  std::optional<sync_receipts::Receipts> fresh;
  const sync_receipts::Receipts* receipts = nullptr;
  std::unique_lock cache_lock(cache_->mu);
  if (workspace_id != scope_.workspace_id()) {
    // Not kept: the load refuses another workspace's scope every time.
    std::expected<sync_receipts::Receipts, AppError> loaded = scope_.load(workspace_id);
    if (!loaded) throw std::move(loaded.error());
    fresh = std::move(*loaded);
    receipts = &*fresh;
  } else {
    // Read before the load: an acknowledgement written meanwhile raises it again.
    const std::uint64_t revision = sync_receipts::receipts_revision();
    if (!cache_->receipts || cache_->receipts_revision != revision) {
      std::expected<sync_receipts::Receipts, AppError> loaded = scope_.load(workspace_id);
      if (!loaded) throw std::move(loaded.error());
      cache_->receipts = std::move(*loaded);
      cache_->receipts_revision = revision;
    }
    receipts = &*cache_->receipts;
  }

  const bool registry_type = is_registry_entity(change.entity_type);
  // A replay restores what this installation pushed and then lost (its rows and project
  // documents, applied again under their own ids). Its own shared collection is no such loss:
  // the vault keeps it under its own id, and a pulled copy of it can only land beside it under
  // the namespaced id, a second copy of the same collection. Its receipts count at any floor.
  const std::int64_t floor = change.entity_type == "explore_collection" ? 0 : floor_;
  if (change.seq > floor && receipts->contains(change.seq)) {
    if (!registry_type || change.op == "delete") return true;
  }
  const std::optional<sync_receipts::Ack> latest =
      receipts->latest(change.entity_type, change.entity_id);
  if (!latest || latest->seq <= floor || change.seq > latest->seq) return false;
  if (!registry_type) return true;
  return change.op == "delete" || latest->op == "delete";
}

void check_document_replay(const ReplayOrigin& origin, std::string_view workspace_id,
                           const RemoteChange& change) {
  std::expected<PendingPaths, AppError> paths = PendingPaths::for_workspace(workspace_id);
  if (!paths) throw std::move(paths.error());
  if (origin.has_pending_change_at(*paths, workspace_id, change.entity_type, change.entity_id,
                                   false)) {
    throw AppError::config("Sync replay is waiting for pending local document edits");
  }
  if (origin.already_local(workspace_id, change)) {
    throw AppError::config("Sync acknowledgment changed during replay; retrying");
  }
}

}  // namespace zorv::sync
