/*
 * Queues the registry rows and project documents a device already holds into the outbox and pushes
 * them, once per server base URL. bootstrap_if_needed reads a marker file: without a match it
 * queues the organisations that are not paused, drains their outboxes, then writes the record of
 * skipped ones and the marker; with a match it handles just that record. Queueing holds an account
 * write and the registry ownership lock, both given up before the network work. The remaining
 * functions judge whether this device is empty enough to start from a snapshot or replay, and keep
 * a marker per workspace with the receipt floor of a replay.
 */
#include "sync/bootstrap.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "account/secret_store.hpp"
#include "board/board.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "media_sync/spool.hpp"
#include "registry/comments.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "store/account_archive.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/outbox.hpp"
#include "sync/push.hpp"
#include "sync/receipts.hpp"
#include "sync/registry_publication.hpp"
#include "sync/session.hpp"
#include "sync/tombstones.hpp"

namespace zorv::sync {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const auto& bootstrap_log() {
  static const auto l = log::logger("zorv_lib::sync");
  return l;
}

// The workspaces a publication skipped because they were paused, for the base URL it ran for.
struct DeferredRecord {
  // Compared exactly with the configured base URL; a record for another server is removed, not
  // published.
  std::string base_url;
  // write_deferred stores no empty list: no record on disk means that nothing was deferred.
  std::vector<std::string> ids;
};

AppError io_error(const std::error_code& ec) { return AppError::from_error_code(ec); }

// Runs a step that reports through AppError exceptions.
template <class F>
std::expected<void, AppError> guarded(F&& step) {
  // Just AppError becomes a result; any other exception type passes through to the caller.
  try {
    std::forward<F>(step)();
    return {};
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }
}

// An answer of false counts as a failure. Otherwise a publication could write its marker although
// a row never reached the outbox, and the row would not be tried again.
void require_queued(bool queued) {
  if (!queued) throw AppError::config(std::string(kSeedNotQueued));
}

// Separates the two ways to fail: an error is rethrown as it came, while a plain false becomes the
// kSeedNotQueued error above.
void require_queued(std::expected<bool, AppError> queued) {
  if (!queued) throw std::move(queued.error());
  require_queued(*queued);
}

// A row without an organisation belongs to no workspace here and is not published.
// begin_workspace_bootstrap takes the opposite view and counts such a row as local.
bool belongs_to(const std::optional<std::string>& org_id, std::string_view workspace_id) {
  return org_id && *org_id == workspace_id;
}

// Each comment goes through its own JSON text and is parsed back, so the document has the form
// to_json_text gives it. A text that does not parse throws and ends the publication.
Json comment_document(const registry::comments::CommentData& data) {
  Json list = Json::array();
  for (const auto& comment : data.comments) {
    auto value = json::parse_value(registry::comments::to_json_text(comment));
    if (!value) throw value.error().to_app_error();
    list.push_back(std::move(*value));
  }
  Json doc = Json::object();
  doc["comments"] = std::move(list);
  return doc;
}

// Queues the documents of one project, leaving out empty ones. The three locks are taken one after
// another and never nested, so this adds no lock order of its own. A failure throws and leaves the
// documents queued before it in the outbox.
void queue_project_documents(const types::Project& project, std::string_view workspace_id) {
  const std::string& title = project.title;
  {
    // Held from the load to the enqueue, here and in the two blocks below: a writer using the same
    // lock cannot save and queue a newer document in between, which this older copy would then
    // follow in the outbox.
    std::lock_guard lock(registry::comments::write_lock());
    const auto data = registry::comments::load(project.id);
    if (!data.comments.empty()) {
      require_queued(try_enqueue(workspace_id, "comments", project.id, "upsert",
                                 comment_document(data), "Comments " + title));
    }
  }
  {
    std::lock_guard lock(board::write_lock());
    const board::Board board = board::peek_board(project.id);
    if (!board.items.empty()) {
      require_queued(try_enqueue(workspace_id, "board", project.id, "upsert",
                                 json::to_value(board), "Board " + title));
    }
  }
  {
    std::lock_guard lock(shotlist::write_lock());
    const auto lists = shotlist::load(project.id);
    if (!lists.empty()) {
      require_queued(try_enqueue(workspace_id, "shotlists", project.id, "upsert",
                                 json::to_value(lists), "Shotlists " + title));
    }
  }
}

// A marker that is missing, unreadable, not UTF-8 or for another server means not done, so doubt
// leads to publishing again rather than to skipping. White space around the stored URL does not
// matter.
bool publication_done(const fs::path& marker, std::string_view base_url) {
  auto bytes = fsutil::read_file_bytes(marker);
  if (!bytes || !text::is_valid_utf8(*bytes)) return false;
  return text::trim(*bytes) == base_url;
}

// The record, or none when it is missing or does not read (a damaged record is dropped: the
// next full publication for its server rewrites it).
std::optional<DeferredRecord> read_deferred(const fs::path& path) {
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  const Json value = json::parse_value_or_discarded(*bytes);
  // The type checks must come before the reads below: indexing a const object with an absent key
  // is undefined in nlohmann, and get on a wrong type throws an exception that is not an AppError.
  if (!value.is_object() || !value.contains("base_url") || !value["base_url"].is_string() ||
      !value.contains("ids") || !value["ids"].is_array()) {
    bootstrap_log()->warn("dropping unreadable {}", kBootstrapDeferredName);
    return std::nullopt;
  }
  DeferredRecord record{value["base_url"].get<std::string>(), {}};
  for (const Json& id : value["ids"]) {
    // Entries that are not strings are passed over without dropping the rest of the record.
    if (id.is_string()) record.ids.push_back(id.get<std::string>());
  }
  return record;
}

// A file that is already gone counts as removed, so the call can be repeated.
fsutil::Status remove_if_present(const fs::path& path) {
  auto removed = fsutil::remove_file_durable(path);
  if (!removed && removed.error().io_kind() == IoKind::NotFound) return {};
  return removed;
}

// Rewrites the record with `ids` for `base_url`; an empty list removes it.
fsutil::Status write_deferred(const fs::path& path, std::string_view base_url,
                              const std::vector<std::string>& ids) {
  if (ids.empty()) return remove_if_present(path);
  Json value = Json::object();
  value["base_url"] = base_url;
  value["ids"] = ids;
  return fsutil::write_atomic(path, value.dump());
}

// The generation comes from the config the run started with, not from the current session, so the
// write after a drain is requested for the same account generation as the one before it.
std::expected<account_boundary::AccountWrite, AppError> open_write(const SyncConfig& config) {
  return account_boundary::begin_write(config.account_generation);
}

// Under the ownership lock: queues the organisations of `wanted` (registry order) that are in the
// registry and not paused; answers the queued ids and, in `paused`, the skipped ones.
std::expected<std::vector<std::string>, AppError> queue_workspaces(
    const std::function<bool(const types::Org&)>& wanted, std::vector<std::string>& paused) {
  // Held until the return, so the registry that is loaded and the rows queued from it belong to
  // one state.
  const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  types::Registry reg;
  if (auto loaded = guarded([&] { reg = registry::load_registry(); }); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  std::vector<std::string> queued;
  for (const types::Org& org : reg.orgs) {
    if (!wanted(org)) continue;
    // Asked after `wanted`, so `paused` receives just organisations the caller chose.
    if (is_paused(org.id)) {
      paused.push_back(org.id);
      continue;
    }
    // The first failure ends the loop; lines queued for earlier organisations stay in the outbox.
    if (auto done = queue_existing_org_state(reg, org); !done) {
      return std::unexpected(std::move(done.error()));
    }
    queued.push_back(org.id);
  }
  return queued;
}

// Stops at the first failing workspace. Both callers then return before touching their files, so
// the next run queues and pushes the same workspaces again.
std::expected<void, AppError> drain_each(const SyncConfig& config, const http::Client& client,
                                         const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (auto drained = drain_outbox(config, client, id); !drained) return drained;
  }
  return {};
}

// The deferred workspaces of a finished publication whose pause has been lifted: queued, pushed,
// and taken off the record.
std::expected<void, AppError> publish_deferred(const SyncConfig& config,
                                               const http::Client& client, const fs::path& path,
                                               account_boundary::AccountWrite write) {
  std::optional<DeferredRecord> record = read_deferred(path);
  if (!record) return {};
  if (record->base_url != config.base_url) {
    // The whole publication runs again for the new server and names its own skipped ones.
    return remove_if_present(path);
  }
  std::vector<std::string> still_paused;
  auto queued = queue_workspaces(
      [&](const types::Org& org) {
        return std::find(record->ids.begin(), record->ids.end(), org.id) != record->ids.end();
      },
      still_paused);
  // Released before the drains, so that no account write is held during network calls; a new one
  // is opened for the record.
  write.release();
  if (!queued) return std::unexpected(std::move(queued.error()));
  // With nothing queued and every id still paused, the record is already right. The size
  // comparison also notices ids that left the registry: with A paused and C gone from a record of
  // A and C, 1 differs from 2 and the record is rewritten with A alone.
  if (queued->empty() && still_paused.size() == record->ids.size()) return {};
  if (auto drained = drain_each(config, client, *queued); !drained) return drained;
  auto rewrite = open_write(config);
  if (!rewrite) return std::unexpected(std::move(rewrite.error()));
  // Reached after all pushes succeeded. From a record of A, B and C with A paused, B resumed and C
  // gone, just A remains.
  return write_deferred(path, config.base_url, still_paused);
}

// The lossy name serves for comparisons; the callers open entries through entry.path(), which
// keeps the native bytes.
std::string entry_name(const fs::directory_entry& entry) {
  return text::from_utf8_lossy(entry.path().filename().native());
}

// The data root's folders that hold no state a replay could collide with: logs, the caches, the
// sync directory (walked on its own) and what the platform keeps for itself on every signed-in
// device: the secret store and the start-up repair marks. Plain files in the data root (the
// settings, the registry, the data root's lock) are not walked at all. `cache_name` is the
// folder of the caches in this data root.
bool skipped_root_entry(std::string_view name, std::string_view cache_name) {
  return name == "logs" || name == ".cache" || name == kSyncDirName || name == cache_name ||
         name == account::kSecretsDir || name == fsutil::kRepairMarksDir;
}

// Whether a sync-directory entry of `workspace_id` holds changes that a push or an upload will
// still send: its outbox and upload queues. The quarantines of both are records of lines and
// uploads set aside for good, which never drain by themselves.
bool is_own_queue(std::string_view name, std::string_view workspace_id) {
  // The character after the id must be a dot, which keeps similar ids apart: for "w1", the name
  // "w1.outbox" leaves ".outbox" and counts, while "w10.outbox" leaves "0.outbox" and does not.
  if (!name.starts_with(workspace_id)) return false;
  const std::string_view rest = name.substr(workspace_id.size());
  if (!rest.starts_with(".") || rest == kQuarantineSuffix ||
      rest == media_sync::kQuarantineSuffix) {
    return false;
  }
  return rest.find(".outbox") != std::string_view::npos ||
         rest.find(".media-upload") != std::string_view::npos;
}

// The entries of `dir`, each with its own (not followed) type.
std::expected<std::vector<fs::directory_entry>, AppError> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  std::vector<fs::directory_entry> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    out.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // entering its body again. This check reports that error; without it a partial listing would
  // look complete.
  if (ec) return std::unexpected(io_error(ec));
  return out;
}

bool contains(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

}  // namespace

// Queues the organisation row, its clients, its talents, then each project with its documents. The
// caller keeps `registry` unchanged during the call, since pointers into it are held. An error
// midway leaves the earlier lines queued.
std::expected<void, AppError> queue_existing_org_state(const types::Registry& registry,
                                                       const types::Org& org) {
  return guarded([&] {
    // The rows are stamped together (one stamp-store save instead of one per row); their lines
    // go out in the order they always had, each project's documents after its row.
    // A row deleted here is never published again, whatever copy of it the registry holds.
    const std::shared_ptr<const tombstones::TombstoneSet> graves = tombstones::load_cached(org.id);
    const auto publishable = [&](const auto& row, std::string_view kind) {
      return belongs_to(row.org_id, org.id) && tombstones::may_republish(*graves, kind, row.id);
    };
    std::vector<RegistryRowSeed> seeds;
    seeds.push_back(org_seed(org));
    for (const types::Client& client : registry.clients) {
      if (publishable(client, "client")) seeds.push_back(client_seed(client));
    }
    for (const types::Talent& talent : registry.talents) {
      if (publishable(talent, "talent")) seeds.push_back(talent_seed(talent));
    }
    // The organisation row and the publishable clients and talents come first: with 2 clients and
    // 3 talents this is 6, and projects[0] is row 6.
    const std::size_t first_project = seeds.size();
    std::vector<const types::Project*> projects;
    for (const types::Project& project : registry.projects) {
      if (!publishable(project, "project")) continue;
      // The seed and the pointer must be added together, because the last loop pairs projects with
      // rows by position alone.
      seeds.push_back(project_seed(project));
      projects.push_back(&project);
    }
    StampedRegistryRows rows(org.id, std::move(seeds));
    std::size_t i = 0;
    for (; i < first_project; ++i) require_queued(rows.queue_row(i));
    for (const types::Project* project : projects) {
      // `i` continues from first_project, so the k-th project takes row first_project + k,
      // followed by its documents.
      require_queued(rows.queue_row(i++));
      queue_project_documents(*project, org.id);
    }
  });
}

// Sends the same kinds of row in the same order, but enqueues each by itself instead of stamping
// them together, and selects rows by organisation id alone.
std::expected<void, AppError> queue_existing_org_state_row_by_row(const types::Registry& registry,
                                                                  const types::Org& org) {
  return guarded([&] {
    require_queued(enqueue_org_upsert_fallible(org));
    for (const types::Client& client : registry.clients) {
      if (belongs_to(client.org_id, org.id)) require_queued(enqueue_client_upsert_fallible(client));
    }
    for (const types::Talent& talent : registry.talents) {
      if (belongs_to(talent.org_id, org.id)) require_queued(enqueue_talent_upsert_fallible(talent));
    }
    for (const types::Project& project : registry.projects) {
      if (!belongs_to(project.org_id, org.id)) continue;
      require_queued(enqueue_project_upsert_fallible(project));
      queue_project_documents(project, org.id);
    }
  });
}

// Safe to call repeatedly: the marker is written last, so a run that fails earlier leaves it as it
// was and the next call starts the publication over.
std::expected<void, AppError> bootstrap_if_needed(const SyncConfig& config,
                                                  const http::Client& client) {
  // Opened before queue_workspaces takes the registry ownership lock; republish_org_to_outbox
  // keeps the same order.
  auto write = open_write(config);
  if (!write) return std::unexpected(std::move(write.error()));
  auto dir = sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path marker = *dir / kBootstrapMarkerName;
  const fs::path deferred = *dir / kBootstrapDeferredName;
  if (publication_done(marker, config.base_url)) {
    return publish_deferred(config, client, deferred, std::move(*write));
  }

  std::vector<std::string> paused;
  // An empty registry queues nothing and still reaches the marker.
  auto queued = queue_workspaces([](const types::Org&) { return true; }, paused);
  write->release();
  if (!queued) return std::unexpected(std::move(queued.error()));
  // The marker must wait for this: written earlier, a failed push would be taken for a finished
  // publication.
  if (auto drained = drain_each(config, client, *queued); !drained) return drained;

  auto final_write = open_write(config);
  if (!final_write) return std::unexpected(std::move(final_write.error()));
  // The record goes first: a crash before the marker runs the whole publication again, which
  // writes the record anew; a marker is never left without the record it needs.
  if (auto recorded = write_deferred(deferred, config.base_url, paused); !recorded) {
    return recorded;
  }
  return fsutil::write_atomic(marker, config.base_url);
}

// Queues one organisation again without pushing it and without looking at the marker or a pause.
// The answer is false when there is no session or the registry does not hold the workspace.
std::expected<bool, AppError> republish_org_to_outbox(std::string_view workspace_id) {
  const std::optional<SyncConfig> session = config();
  if (!session) return false;
  auto write = open_write(*session);
  if (!write) return std::unexpected(std::move(write.error()));
  const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  types::Registry reg;
  if (auto loaded = guarded([&] { reg = registry::load_registry(); }); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  const auto org = std::find_if(reg.orgs.begin(), reg.orgs.end(),
                                [&](const types::Org& o) { return o.id == workspace_id; });
  if (org == reg.orgs.end()) return false;
  if (auto done = queue_existing_org_state(reg, *org); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

std::expected<fs::path, AppError> bootstrap_path(std::string_view workspace_id) {
  // Checked before the id becomes part of a file name, so it cannot lead out of the sync
  // directory.
  if (auto safe = fsutil::safe_segment(workspace_id); !safe) {
    return std::unexpected(std::move(safe.error()));
  }
  auto dir = sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / (std::string(workspace_id) + std::string(kReplayBootstrapSuffix));
}

// Looks for anything that is not a directory, at any depth. A missing path or a tree of empty
// folders gives false. A symlink counts as content and is not followed, so a link cycle cannot
// trap the recursion.
std::expected<bool, AppError> has_materialized_files(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) {
    // A missing path may show up as an error code or as the not_found type, so both are handled.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(io_error(ec));
  }
  if (status.type() == fs::file_type::not_found) return false;
  if (status.type() != fs::file_type::directory) return true;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(io_error(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    auto inner = has_materialized_files(it->path());
    // Passes on either an error or the first find; just a clean false continues with the next
    // entry.
    if (!inner || *inner) return inner;
  }
  if (ec) return std::unexpected(io_error(ec));
  return false;
}

bool has_non_workspace_stamps(const field_stamps::StampStore& store) {
  return std::any_of(store.entities.begin(), store.entities.end(), [](const auto& entry) {
    const std::string& key = entry.first;
    // The prefix "workspace:" is 10 characters long. "workspace:w1" is passed over, "project:p1"
    // makes the answer true, and an empty store gives false.
    return key.size() < 10 || !key.starts_with("workspace:");
  });
}

// The question concerns the whole device, so the workspace id is unused. Each check can just
// answer false or fail; true remains when none found local state.
std::expected<bool, AppError> snapshot_bootstrap_eligible(std::string_view /*workspace_id*/) {
  try {
    // The slot may be empty, so it is tested before it is called.
    if (const auto pending = store_intent_slots().explore_sync_state_pending;
        pending && pending()) {
      return false;
    }
    const auto reg = registry::load_registry_shared();
    // Organisation rows are not looked at, so a device that knows its workspaces but has no
    // content stays eligible.
    if (!reg->projects.empty() || !reg->clients.empty() || !reg->talents.empty()) return false;
    if (has_non_workspace_stamps(field_stamps::try_load_global())) return false;
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }

  const fs::path root = fsutil::data_root();
  std::error_code ec;
  const bool root_exists = fs::exists(fs::symlink_status(root, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
  if (root_exists) {
    const std::string_view cache_name = fsutil::uses_isolated_data_root()
                                            ? fsutil::kIsolatedCacheRootDir
                                            : fsutil::kMediaCacheDir;
    auto entries = list_dir(root);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const fs::directory_entry& entry : *entries) {
      const fs::file_type type = entry.symlink_status(ec).type();
      if (ec) return std::unexpected(io_error(ec));
      // Plain files in the root are passed over, but a symlink is kept and later counts as
      // content, since it may stand for a moved folder.
      if (type != fs::file_type::directory && type != fs::file_type::symlink) continue;
      if (skipped_root_entry(entry_name(entry), cache_name)) continue;
      auto found = has_materialized_files(entry.path());
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) return false;
    }
  }

  auto dir = sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto entries = list_dir(*dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const fs::directory_entry& entry : *entries) {
    const std::string name = entry_name(entry);
    // Unlike is_own_queue this matches the words anywhere in the name, so queues of every
    // workspace count. An empty queue folder does not block.
    if (!contains(name, ".outbox") && !contains(name, ".media-upload") &&
        !contains(name, "pending")) {
      continue;
    }
    auto found = has_materialized_files(entry.path());
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return false;
  }
  return true;
}

// Answers the receipt floor of a replay, or none when this workspace should not start one. Pending
// local work is an error instead of none, so the caller can try again once it has gone out.
std::expected<std::optional<std::int64_t>, AppError> begin_workspace_bootstrap(
    const SyncConfig& config, std::string_view workspace_id, std::uint64_t cursor) {
  auto path = bootstrap_path(workspace_id);
  if (!path) return std::unexpected(std::move(path.error()));

  // The marker is read before the cursor is considered, so a replay that has begun keeps its floor
  // however far it has come.
  auto bytes = fsutil::read_file_bytes(*path);
  if (bytes) {
    // The bare text "v1" is also accepted and means floor 0.
    if (*bytes == "v1") return std::int64_t{0};
    auto value = json::parse_value(*bytes);
    if (!value) return std::unexpected(value.error().to_app_error());
    const Json* floor = value->is_object() && value->contains("ignore_receipts_through")
                            ? &(*value)["ignore_receipts_through"]
                            : nullptr;
    // Unsigned values above i64 and negative ones both fail here.
    if (floor == nullptr || !floor->is_number_integer() ||
        (floor->is_number_unsigned() &&
         floor->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
        (!floor->is_number_unsigned() && floor->get<std::int64_t>() < 0)) {
      return std::unexpected(AppError::config(std::string(kInvalidReplayMarker)));
    }
    // nlohmann parses 42 as unsigned and -1 as signed; the range check above has bounded both, so
    // the conversion cannot change the value.
    return floor->is_number_unsigned() ? static_cast<std::int64_t>(floor->get<std::uint64_t>())
                                       : floor->get<std::int64_t>();
  }
  // Only a missing marker leads on to starting a replay; any other read error ends the call.
  if (bytes.error().io_kind() != IoKind::NotFound) return std::unexpected(std::move(bytes.error()));

  // Without a marker, a cursor past 0 means that pulling is already under way.
  if (cursor != 0) return std::nullopt;

  try {
    if (const auto pending = store_intent_slots().explore_has_pending_intent;
        pending && pending()) {
      return std::unexpected(AppError::config(std::string(kWaitingForExplore)));
    }
    const auto reg = registry::load_registry_shared();
    const auto local = [&](const std::optional<std::string>& org_id) {
      // Rows without an organisation count as local too, as nothing shows that they belong
      // elsewhere.
      return !org_id || *org_id == workspace_id;
    };
    if (std::any_of(reg->clients.begin(), reg->clients.end(),
                    [&](const auto& c) { return local(c.org_id); }) ||
        std::any_of(reg->projects.begin(), reg->projects.end(),
                    [&](const auto& p) { return local(p.org_id); }) ||
        std::any_of(reg->talents.begin(), reg->talents.end(),
                    [&](const auto& t) { return local(t.org_id); })) {
      return std::nullopt;
    }
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }

  auto dir = sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto entries = list_dir(*dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const fs::directory_entry& entry : *entries) {
    const std::string name = entry_name(entry);
    // Queues of other workspaces do not matter here, but a name containing "pending" does,
    // whichever workspace it is for.
    if (!is_own_queue(name, workspace_id) && !contains(name, "pending")) continue;
    auto found = has_materialized_files(entry.path());
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::unexpected(AppError::config(std::string(kWaitingForLocalChanges)));
  }

  auto receipts = sync_receipts::load(config.base_url, identity::current_user().id, workspace_id);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  // With a highest receipt of 118 the marker stores 118, and later calls read back 118 even if
  // newer receipts have arrived. Without receipts the floor is 0.
  const std::int64_t floor = receipts->highest().value_or(0);
  Json marker = Json::object();
  marker["ignore_receipts_through"] = floor;
  // Written before the floor is answered, so no replay starts on a floor that a restart would
  // lose.
  if (auto written = fsutil::write_atomic(*path, marker.dump()); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return floor;
}

}  // namespace zorv::sync
