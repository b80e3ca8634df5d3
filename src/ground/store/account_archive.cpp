// The account archive transaction and the start-up recovery of pending account archives.
#include "store/account_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/failpoint.hpp"
#include "store/internal/fs_posix.hpp"
#include "store/internal/reported_flush.hpp"

// JSON forms of the journal and the report (members in this order).
template <>
struct zorv::json::Describe<zorv::fsutil::AccountArchivePhase> {
  using P = zorv::fsutil::AccountArchivePhase;
  static constexpr std::pair<P, std::string_view> variants[] = {
      {P::Archiving, "archiving"}, {P::Prepared, "prepared"}, {P::Committed, "committed"}};
};

template <>
struct zorv::json::Describe<zorv::fsutil::AccountArchiveJournal> {
  using J = zorv::fsutil::AccountArchiveJournal;
  static constexpr std::string_view name = "AccountArchiveJournal";
  static constexpr auto fields = ::zorv::json::field_table(
      field("version", &J::version), field("phase", &J::phase),
      field("cache_archive", &J::cache_archive),  // missing or null: none; written as null
      field("settings_existed", &J::settings_existed),
      field("secrets_existed", &J::secrets_existed), field("owner_existed", &J::owner_existed));
};

template <>
struct zorv::json::Describe<zorv::fsutil::AccountResetReport> {
  using R = zorv::fsutil::AccountResetReport;
  static constexpr std::string_view name = "AccountResetReport";
  static constexpr auto fields =
      ::zorv::json::field_table(field("archive_dir", &R::archive_dir), field("moved", &R::moved),
                      field("moved_media_cache", &R::moved_media_cache));
};

namespace zorv::fsutil {

namespace {

using internal::os_error;
using internal::parent_or_dot;

constexpr std::string_view kLogTarget = "zorv_lib::fsutil";

// The account stores of the data root, moved whole.
constexpr std::array<std::string_view, 18> kAccountStores = {
    "carousel-templates",
    "projects",
    "clients",
    "activity",
    "planner",
    "home",
    "explore",
    "inbox",
    "action-executions.json",
    "chat-undo.json",
    "chat-undo-consumed.json",
    "harness-recovery.json",
    "feedback.jsonl",
    "usage-deltas.jsonl",
    "brelm_outbox.jsonl",
    "brelm_outbox_rejected.jsonl",
    "research_entity_id",
    ".migrated-notifications-per-org-v1",
};

// Every data-root entry whose name begins with one of these moves too (a document's backups
// follow it; the research outbox's quarantine copies and its rejected log's rotated backups follow
// the queue). A name that is also an account store is moved once.
constexpr std::array<std::string_view, 9> kAccountDocumentPrefixes = {
    "registry.json",          "notifications.json",      "action-executions.json",
    "chat-undo.json",         "chat-undo-consumed.json", "harness-recovery.json",
    "model-calls.jsonl",      "harness-lessons.jsonl",   "brelm_outbox",
};

// Files and folders the data root (and the default cache root) holds for itself or for the
// whole installation. A registry id with one of these names must never be taken for a legacy
// project folder: moving it would archive settings or installation state. Dot names are refused
// separately.
constexpr std::array<std::string_view, 22> kDataRootOwnNames = {
    "settings.json",       "registry.json",      "notifications.json", "model-calls.jsonl",
    "trash",               "scopes",             "media-cache",        "orgs",
    "fs-mounts",
    "workspace",           "workflows",          "hooks",              "hooks.json",
    "thread-summaries",    "pricing-cache.json", "mcp-tool-calls.json", "dropped-turns.jsonl",
    "update-error.log",    "registry-pending-upserts.json",            "logs",
    "exports",             "harness-lessons.jsonl",
};

// The sensitive state entries, in snapshot order.
constexpr std::array<std::string_view, 3> kSensitiveEntries = {"settings.json", ".secrets",
                                                               ".account-owner"};

std::shared_ptr<spdlog::logger> logger() { return log::logger(kLogTarget); }

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string path_error(const fs::path& p, const AppError& e) {
  return shown(p) + ": " + e.message();
}

AppError io_error(int err) { return os_error(err); }

// lstat succeeds: the entry is there, whatever it is (a dangling link included).
bool entry_present(const fs::path& p) {
  struct stat st;
  return internal::lstat_path(p, st) == 0;
}

// Creates the missing folders of `dir`; a folder created last (`dir` itself) gets `leaf_mode`.
// Not flushed: only the journal and the markers are written durably.
Status make_dirs(const fs::path& dir, mode_t leaf_mode = kPrivateDirMode) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (internal::stat_path(p, st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(ENOTDIR));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!it->has_filename()) continue;  // "a/b/" names "a/b" twice
    const mode_t mode = std::next(it) == missing.rend() ? leaf_mode : kPrivateDirMode;
    int err = internal::make_dir(*it, mode);
    if (err == EEXIST) {
      struct stat st;
      if (internal::stat_path(*it, st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(io_error(ENOTDIR));
    }
    if (err != 0) return std::unexpected(io_error(err));
  }
  return {};
}

// Names in a folder, byte order; the errno of opening or reading it otherwise.
std::expected<std::vector<std::string>, int> list_names(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(err);
  std::sort(names.begin(), names.end());
  return names;
}

// Copies one regular file. The copy is created with mode 0600 before any byte is written, and
// flushed with its folder entry: the snapshot is what a rollback after a power loss restores.
Status copy_regular_file(const fs::path& source, const fs::path& destination) {
  const int in_fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in_fd < 0) {
    if (errno == ELOOP)
      return std::unexpected(
          AppError::config("refusing to snapshot symlinked account state " + shown(source)));
    return std::unexpected(io_error(errno));
  }
  internal::Fd in(in_fd);
  if (int e = failpoint::on_step(failpoint::Step::Create, destination.native()))
    return std::unexpected(io_error(e));
  const int out_fd =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return std::unexpected(io_error(errno));
  internal::Fd out(out_fd);
  // An existing destination keeps its old bits through O_TRUNC; narrow them before the content
  // goes in.
  (void)::fchmod(out.get(), 0600);
  if (int e = internal::copy_fd(in.get(), out.get(), destination))
    return std::unexpected(io_error(e));
  if (int e = internal::sync_file(out.get(), destination)) return std::unexpected(io_error(e));
  if (int e = out.close()) return std::unexpected(io_error(e));
  return sync_parent_directory(destination);
}

// ---------------------------------------------------------------------------------------------
// Recovery helpers

fs::path snapshot_dir_of(const fs::path& archive_dir) { return archive_dir / kPendingAccountState; }
fs::path marker_of(const fs::path& archive_dir) { return archive_dir / kPendingAccountMarker; }

// Removes write_atomic leftovers from an archive folder, so that a restore never carries them
// into a live root.
Status remove_write_leftovers(const fs::path& archive_dir) {
  auto names = list_names(archive_dir);
  if (!names) return names.error() == ENOENT ? Status{} : std::unexpected(io_error(names.error()));
  for (const auto& n : *names) {
    if (!fsutil::is_atomic_write_temp(n)) continue;
    const int err = internal::unlink_path(archive_dir / n);
    if (err != 0 && err != ENOENT) return std::unexpected(io_error(err));
  }
  return {};
}

// Puts the settings document, the secrets folder and the owner file back as the snapshot holds
// them; an entry that had not existed is removed.
Status restore_sensitive_state(const AccountArchiveJournal& journal, const fs::path& archive_dir,
                               const fs::path& data_root) {
  const std::array<bool, 3> existed = {journal.settings_existed, journal.secrets_existed,
                                       journal.owner_existed};
  for (std::size_t i = 0; i < kSensitiveEntries.size(); ++i) {
    const fs::path live = data_root / kSensitiveEntries[i];
    const fs::path copy = snapshot_dir_of(archive_dir) / kSensitiveEntries[i];
    if (existed[i] && !entry_present(copy))
      return std::unexpected(AppError::config(
          "pending account archive is missing rollback state for " + shown(live)));
    if (auto removed = remove_account_path_if_present(live); !removed) return removed;
    if (existed[i]) {
      if (auto copied = copy_account_path(copy, live); !copied) return copied;
    }
  }
  return {};
}

Status remove_marker(const fs::path& archive_dir) {
  const int err = internal::unlink_path(marker_of(archive_dir));
  if (err != 0 && err != ENOENT) return std::unexpected(io_error(err));
  return {};
}

Status recover_one(const fs::path& archive_dir, const fs::path& data_root,
                   const fs::path& cache_root) {
  auto bytes = internal::read_file(marker_of(archive_dir));
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  auto parsed = parse_account_archive_journal(*bytes);
  if (!parsed)
    return std::unexpected(AppError::config("cannot recover pending account archive " +
                                            shown(archive_dir) + ": " + parsed.error()));
  AccountArchiveJournal journal = std::move(*parsed);
  if (journal.version != 1)
    return std::unexpected(AppError::config("unsupported pending account archive version " +
                                            std::to_string(journal.version) + " at " +
                                            shown(archive_dir)));
  std::optional<fs::path> cache_dir;
  if (journal.cache_archive) {
    if (auto safe = safe_segment(*journal.cache_archive); !safe) return safe;
    cache_dir = cache_root / kAccountArchiveDir / *journal.cache_archive;
  }

  if (auto cleaned = remove_write_leftovers(archive_dir); !cleaned) return cleaned;
  if (cache_dir) {
    if (auto cleaned = remove_write_leftovers(*cache_dir); !cleaned) return cleaned;
  }

  switch (journal.phase) {
    case AccountArchivePhase::Prepared:
      if (auto restored = restore_sensitive_state(journal, archive_dir, data_root); !restored)
        return restored;
      [[fallthrough]];
    case AccountArchivePhase::Archiving:
      if (auto restored = restore_archived_children(archive_dir, data_root); !restored)
        return restored;
      if (cache_dir) {
        if (auto restored = restore_archived_children(*cache_dir, cache_root); !restored)
          return restored;
      }
      if (journal.phase == AccountArchivePhase::Prepared) {
        // Everything is back; from here on the snapshot is only leftovers. Saying so before it
        // goes keeps a crash while it is removed from being met, at the next start, as a
        // "prepared" archive whose rollback state is missing.
        journal.phase = AccountArchivePhase::Archiving;
        if (auto written = write_account_archive_journal(archive_dir, journal); !written)
          return written;
      }
      if (auto removed = remove_account_path_if_present(snapshot_dir_of(archive_dir)); !removed)
        return removed;
      break;
    case AccountArchivePhase::Committed:
      if (auto removed = remove_account_path_if_present(snapshot_dir_of(archive_dir)); !removed)
        return removed;
      break;
  }

  if (cache_dir) {
    if (auto removed = remove_marker(*cache_dir); !removed) return removed;
    remove_empty_dirs_up_to(*cache_dir, cache_dir->parent_path().parent_path());
  }
  if (auto removed = remove_marker(archive_dir); !removed) return removed;
  remove_empty_dirs_up_to(archive_dir, data_root);
  return {};
}

}  // namespace

bool is_data_root_own_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (auto own : kAccountStores)
    if (name == own) return true;
  for (auto own : kDataRootOwnNames) {
    if (name == own) return true;
    // A document's backups and rotated logs ("settings.json.bak.<stamp>").
    if (own.find('.') != std::string_view::npos && name.size() > own.size() &&
        name.starts_with(own) && name[own.size()] == '.')
      return true;
  }
  for (auto prefix : kAccountDocumentPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------

std::string_view account_archive_phase_name(AccountArchivePhase phase) {
  for (const auto& [p, name] : json::Describe<AccountArchivePhase>::variants)
    if (p == phase) return name;
  return "archiving";
}

std::expected<std::string, AppError> account_archive_journal_to_json(
    const AccountArchiveJournal& journal) {
  // The writer would put U+FFFD in place of bytes that are not UTF-8, and the recovery would
  // then look for a cache archive of another name.
  if (journal.cache_archive && !text::is_valid_utf8(*journal.cache_archive))
    return std::unexpected(AppError::json("cache_archive is not valid UTF-8"));
  return json::to_compact(journal);
}

std::expected<AccountArchiveJournal, std::string> parse_account_archive_journal(
    std::string_view text) {
  auto journal = json::from_text<AccountArchiveJournal>(text);
  if (!journal) return std::unexpected(journal.error().message());
  return std::move(*journal);
}

nlohmann::ordered_json to_json(const AccountResetReport& report) {
  return nlohmann::ordered_json::parse(json::to_compact(report));
}

std::string to_compact_json(const AccountResetReport& report) { return json::to_compact(report); }

std::mutex& account_archive_lock() {
  static std::mutex lock;
  return lock;
}

// ---------------------------------------------------------------------------------------------
// Supporting operations

Status relocate_account_path(const fs::path& source, const fs::path& destination) {
  if (auto made = make_dirs(parent_or_dot(destination)); !made) return made;
  if (int err = internal::rename_path(source, destination)) return std::unexpected(io_error(err));
  return {};
}

Status copy_account_path(const fs::path& source, const fs::path& destination) {
  struct stat st;
  if (int err = internal::lstat_path(source, st)) return std::unexpected(io_error(err));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(
        AppError::config("refusing to snapshot symlinked account state " + shown(source)));
  if (S_ISREG(st.st_mode)) {
    const fs::path parent = parent_or_dot(destination);
    if (auto made = make_dirs(parent, 0700); !made) return made;
    harden_dir_permissions(parent);
    return copy_regular_file(source, destination);
  }
  const bool existed = entry_present(destination);
  if (auto made = make_dirs(destination, 0700); !made) return made;
  harden_dir_permissions(destination);
  if (!existed) {
    if (auto synced = sync_parent_directory(destination); !synced) return synced;
  }
  auto names = list_names(source);
  if (!names) {
    if (names.error() == ELOOP)
      return std::unexpected(
          AppError::config("refusing to snapshot symlinked account state " + shown(source)));
    return std::unexpected(io_error(names.error()));
  }
  for (const auto& n : *names) {
    if (auto copied = copy_account_path(source / n, destination / n); !copied) return copied;
  }
  return {};
}

Status remove_account_path_if_present(const fs::path& path) {
  struct stat st;
  if (int err = internal::lstat_path(path, st)) {
    if (err == ENOENT) return {};
    return std::unexpected(io_error(err));
  }
  if (S_ISDIR(st.st_mode)) {
    const int err = internal::remove_tree(path);
    if (err != 0 && err != ENOENT) return std::unexpected(io_error(err));
    return {};
  }
  const int err = internal::unlink_path(path);
  if (err != 0 && err != ENOENT) return std::unexpected(io_error(err));
  return {};
}

Status write_account_archive_journal(const fs::path& archive_dir,
                                     const AccountArchiveJournal& journal) {
  auto text = account_archive_journal_to_json(journal);
  if (!text) return std::unexpected(std::move(text.error()));
  return internal::write_atomic_flush_reported(marker_of(archive_dir), *text);
}

void prune_archives(const fs::path& root) {
  const fs::path parent = root / kAccountArchiveDir;
  auto names = list_names(parent);
  if (!names) return;
  struct Complete {
    fs::path path;
    struct timespec mtime;
  };
  std::vector<Complete> complete;
  for (const auto& n : *names) {
    const fs::path p = parent / n;
    struct stat st;
    if (internal::lstat_path(p, st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (internal::exists(marker_of(p))) continue;
    complete.push_back({p, st.st_mtim});
  }
  std::sort(complete.begin(), complete.end(), [](const Complete& a, const Complete& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.path.native() > b.path.native();
  });
  for (std::size_t i = kAccountArchivesKept; i < complete.size(); ++i)
    (void)internal::remove_tree(complete[i].path);
}

std::vector<std::string> legacy_project_dirs(const fs::path& data_root) {
  std::vector<std::string> out;
  auto bytes = internal::read_file(data_root / "registry.json");
  if (!bytes) return out;
  const auto doc = zorv::json::parse_value_or_discarded(*bytes);
  if (doc.is_discarded() || !doc.is_object()) return out;
  const auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_array()) return out;
  for (const auto& project : *projects) {
    if (!project.is_object()) continue;
    const auto id = project.find("id");
    if (id == project.end() || !id->is_string()) continue;
    const auto& name = id->get_ref<const std::string&>();
    if (!safe_segment(name)) continue;
    if (is_data_root_own_name(name)) {
      logger()->warn("registry project id {} names a file or folder of the data root, not a "
                     "project folder; it is not archived as a project",
                     text::debug_quote(name));
      continue;
    }
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> account_archive_entry_names(const fs::path& data_root) {
  std::set<std::string> names;
  for (auto& id : legacy_project_dirs(data_root)) {
    // A legacy project is a folder; any other kind of entry under its id is not one.
    struct stat st;
    if (internal::lstat_path(data_root / id, st) == 0 && !S_ISDIR(st.st_mode)) {
      logger()->warn("registry project id {} names something other than a folder; it is not "
                     "archived as a project",
                     text::debug_quote(id));
      continue;
    }
    names.insert(std::move(id));
  }
  for (auto store : kAccountStores) names.emplace(store);
  if (auto listed = list_names(data_root)) {
    for (auto& n : *listed) {
      for (auto prefix : kAccountDocumentPrefixes) {
        if (std::string_view(n).starts_with(prefix)) {
          names.insert(n);
          break;
        }
      }
    }
  }
  return {names.begin(), names.end()};
}

Status restore_archived_children(const fs::path& archive_dir, const fs::path& live_root) {
  auto names = list_names(archive_dir);
  if (!names) {
    if (names.error() == ENOENT) return {};
    return std::unexpected(io_error(names.error()));
  }
  std::vector<std::pair<fs::path, fs::path>> pairs;
  for (const auto& n : *names) {
    if (n == kPendingAccountState || n == kPendingAccountMarker) continue;
    pairs.emplace_back(archive_dir / n, live_root / n);
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first.native() != b.first.native()) return a.first.native() < b.first.native();
    return a.second.native() < b.second.native();
  });
  for (const auto& [archived, live] : pairs) {
    if (entry_present(live))
      return std::unexpected(AppError::config(
          "refusing to overwrite account path during recovery: " + shown(live)));
    if (auto made = make_dirs(parent_or_dot(live)); !made) return made;
    if (int err = internal::rename_path(archived, live)) return std::unexpected(io_error(err));
  }
  return {};
}

Status recover_pending_account_archives() {
  // A cache root that is not there holds nothing to put back; putting back makes what it needs.
  return recover_pending_account_archives_in(data_root(), cache_root_location());
}

Status recover_pending_account_archives_in(const fs::path& data_root, const fs::path& cache_root) {
  std::lock_guard lock(account_archive_lock());
  const fs::path parent = data_root / kAccountArchiveDir;
  auto names = list_names(parent);
  if (!names) {
    if (names.error() == ENOENT) return {};
    return std::unexpected(io_error(names.error()));
  }
  std::vector<fs::path> pending;
  for (const auto& n : *names) {
    const fs::path p = parent / n;
    struct stat st;
    if (int err = internal::lstat_path(p, st)) return std::unexpected(io_error(err));
    if (S_ISDIR(st.st_mode) && internal::exists(marker_of(p))) pending.push_back(p);
  }
  // One parent: path order is the order of the names, which list_names already gave.
  for (const auto& archive_dir : pending) {
    if (auto recovered = recover_one(archive_dir, data_root, cache_root); !recovered)
      return recovered;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The transaction

AccountArchiveTransaction::AccountArchiveTransaction(fs::path archive_dir, fs::path data_root,
                                                     fs::path cache_root,
                                                     AccountArchiveJournal journal)
    : prepared_roots_{archive_dir},
      archive_dir_(std::move(archive_dir)),
      data_root_(std::move(data_root)),
      cache_root_(std::move(cache_root)),
      journal_(std::move(journal)) {}

AccountArchiveTransaction::AccountArchiveTransaction(AccountArchiveTransaction&& other) noexcept
    : report_(std::move(other.report_)),
      relocated_(std::move(other.relocated_)),
      snapshots_(std::move(other.snapshots_)),
      prepared_roots_(std::move(other.prepared_roots_)),
      archive_dir_(std::move(other.archive_dir_)),
      data_root_(std::move(other.data_root_)),
      cache_root_(std::move(other.cache_root_)),
      journal_(std::move(other.journal_)),
      finished_(std::exchange(other.finished_, true)) {}

AccountArchiveTransaction::~AccountArchiveTransaction() {
  if (!finished_) rollback_on_drop();
}

void AccountArchiveTransaction::rollback_on_drop() noexcept {
  try {
    std::lock_guard lock(account_archive_lock());
    auto rolled_back = rollback_inner();
    finished_ = true;
    if (!rolled_back)
      logger()->error("account archive rollback on drop failed: {}", rolled_back.error().message());
  } catch (const std::exception& e) {
    finished_ = true;
    logger()->error("account archive rollback on drop failed: {}", e.what());
  }
}

Status AccountArchiveTransaction::prepare_pending_archive_root(const fs::path& root) {
  for (const auto& prepared : prepared_roots_)
    if (same_path(prepared, root)) return {};
  if (auto made = make_dirs(root); !made) return made;
  if (auto written = internal::write_atomic_flush_reported(marker_of(root), kPendingCacheMarkerBytes);
      !written) {
    // A write that failed only in its final folder flush has put the marker in place; left
    // there it would make an orphan pending folder that no journal names.
    (void)internal::unlink_path(marker_of(root));
    remove_empty_dirs_up_to(root, root.parent_path().parent_path());
    return written;
  }
  prepared_roots_.push_back(root);
  return {};
}

Status AccountArchiveTransaction::rollback_inner() {
  std::vector<std::string> problems;

  // Once begin has returned, the caller may have changed the sensitive state, and the snapshot
  // is the only copy of it. A journal write that failed in commit may still have put
  // "committed" in place: until the state is back a crash must lead to a rollback, not to a
  // finished commit.
  const bool restore_state = journal_.phase != AccountArchivePhase::Archiving;
  bool keep_copies = false;
  if (journal_.phase == AccountArchivePhase::Committed) {
    journal_.phase = AccountArchivePhase::Prepared;
    if (auto w = write_account_archive_journal(archive_dir_, journal_); !w)
      problems.push_back(path_error(marker_of(archive_dir_), w.error()));
  }
  if (restore_state) {
    for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it) {
      const AccountStateSnapshot& s = *it;
      if (s.existed && !entry_present(s.copy_path)) {
        problems.push_back("account-state snapshot is missing for " + shown(s.live_path));
        continue;
      }
      if (auto removed = remove_account_path_if_present(s.live_path); !removed) {
        problems.push_back(path_error(s.live_path, removed.error()));
        keep_copies = true;
        continue;
      }
      if (s.existed) {
        if (auto copied = copy_account_path(s.copy_path, s.live_path); !copied) {
          problems.push_back(path_error(s.live_path, copied.error()));
          keep_copies = true;
        }
      }
    }
    // The copies are now redundant. Record that before they go, so that a crash while they are
    // removed is not met at the next start as a "prepared" archive missing its rollback state.
    if (!keep_copies) {
      AccountArchiveJournal archiving = journal_;
      archiving.phase = AccountArchivePhase::Archiving;
      if (auto w = write_account_archive_journal(archive_dir_, archiving); !w) {
        problems.push_back(path_error(marker_of(archive_dir_), w.error()));
        keep_copies = true;
      } else {
        journal_ = std::move(archiving);
      }
    }
  }
  // Before begin returned nobody changed the live state: the copies are simply dropped, never
  // copied over the originals (a crash half-way through such a copy would lose the original).
  if (!keep_copies) {
    for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it) {
      if (auto removed = remove_account_path_if_present(it->copy_path); !removed)
        problems.push_back(path_error(it->copy_path, removed.error()));
    }
  }

  for (auto it = relocated_.rbegin(); it != relocated_.rend(); ++it) {
    const auto& [live, archived] = *it;
    const bool archived_present = entry_present(archived);
    const bool live_present = entry_present(live);
    if (!archived_present && live_present) continue;
    if (!archived_present) {
      problems.push_back("both original and archived paths are missing: " + shown(live));
    } else if (live_present) {
      problems.push_back("refusing to overwrite restored account path " + shown(live));
    } else if (auto moved = relocate_account_path(archived, live); !moved) {
      problems.push_back(path_error(live, moved.error()));
    }
  }

  // The account archive folder comes last. The recovery reaches a cache archive only through
  // the account archive's journal, so that journal stays while another root is still pending.
  bool other_root_pending = false;
  for (auto it = prepared_roots_.rbegin(); it != prepared_roots_.rend(); ++it) {
    const fs::path& root = *it;
    const bool account_root = same_path(root, archive_dir_);
    const fs::path snapshot = snapshot_dir_of(root);
    (void)internal::rmdir_path(snapshot);
    if (entry_present(snapshot)) {
      problems.push_back("sensitive rollback state remains at " + shown(snapshot));
      other_root_pending = true;
      continue;
    }
    if (account_root && other_root_pending) continue;
    if (auto removed = remove_marker(root); !removed) {
      problems.push_back(path_error(root, removed.error()));
      other_root_pending = true;
      continue;
    }
    remove_empty_dirs_up_to(root, root.parent_path().parent_path());
  }

  if (problems.empty()) return {};
  std::string joined;
  for (const auto& p : problems) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  return std::unexpected(AppError::config("account archive rollback was incomplete: " + joined));
}

AppError AccountArchiveTransaction::rollback_after_begin_failure(AppError error) {
  auto rolled_back = rollback_inner();
  finished_ = true;
  if (rolled_back) return error;
  return AppError::config("account archive failed (" + error.message() + "); rollback failed (" +
                          rolled_back.error().message() + ")");
}

std::expected<AccountResetReport, AppError> AccountArchiveTransaction::commit() && {
  std::unique_lock lock(account_archive_lock());
  journal_.phase = AccountArchivePhase::Committed;
  if (auto written = write_account_archive_journal(archive_dir_, journal_); !written) {
    lock.unlock();
    rollback_on_drop();
    return std::unexpected(std::move(written.error()));
  }

  for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it) {
    if (auto removed = remove_account_path_if_present(it->copy_path); !removed)
      logger()->warn("account transition committed but sensitive snapshot cleanup failed at {}: {}",
                     shown(it->copy_path), removed.error().message());
  }

  std::vector<fs::path> roots;
  for (const auto& r : prepared_roots_)
    if (!same_path(r, archive_dir_)) roots.push_back(r);
  roots.push_back(archive_dir_);
  // The recovery reaches a cache archive only through the account archive's journal: while
  // another root keeps its marker, so does the account archive folder.
  std::optional<fs::path> other_root_pending;
  for (const auto& root : roots) {
    const bool account_root = same_path(root, archive_dir_);
    const fs::path snapshot = snapshot_dir_of(root);
    (void)internal::rmdir_path(snapshot);
    if (entry_present(snapshot)) {
      logger()->warn(
          "account archive remains pending because sensitive rollback state could not be removed "
          "at {}",
          shown(snapshot));
      other_root_pending = root;
      continue;
    }
    if (account_root && other_root_pending) {
      logger()->warn("account archive remains pending until the next start because {} is still "
                     "pending",
                     shown(*other_root_pending));
      continue;
    }
    const int err = internal::unlink_path(marker_of(root));
    if (err != 0 && err != ENOENT) {
      logger()->warn("account archive committed but pending marker cleanup failed at {}: {}",
                     shown(marker_of(root)), io_error(err).message());
      other_root_pending = root;
    }
  }

  prune_archives(data_root_);
  if (!same_path(cache_root_, data_root_)) prune_archives(cache_root_);
  finished_ = true;
  return report_;
}

Status AccountArchiveTransaction::rollback() && {
  std::lock_guard lock(account_archive_lock());
  auto rolled_back = rollback_inner();
  finished_ = true;
  return rolled_back;
}

std::expected<AccountArchiveTransaction, AppError> begin_account_archive(
    std::optional<std::string_view> owner) {
  return begin_account_archive_in_with(data_root(), cache_root(), owner, relocate_account_path);
}

std::expected<AccountArchiveTransaction, AppError> begin_account_archive_in_with(
    const fs::path& data_root, const fs::path& cache_root, std::optional<std::string_view> owner,
    const AccountRelocateFn& relocate) {
  // Declared before the lock: should anything throw, the lock is released first and the
  // transaction's drop then takes it for its rollback.
  std::optional<AccountArchiveTransaction> tx;
  std::lock_guard lock(account_archive_lock());

  const std::string name = archive_dir_name(owner);
  const fs::path archive_dir = unique_path(data_root / kAccountArchiveDir, name);
  const bool one_root = same_path(cache_root, data_root);
  const fs::path cache_archive_dir =
      one_root ? archive_dir : unique_path(cache_root / kAccountArchiveDir, name);
  const fs::path media_cache = cache_root / kMediaCacheDir;

  AccountArchiveJournal journal;
  if (!one_root && entry_present(media_cache)) {
    const std::string last = cache_archive_dir.filename().native();
    if (!text::is_valid_utf8(last))
      return std::unexpected(AppError::config("invalid cache archive path"));
    journal.cache_archive = last;
  }
  // A dangling link counts as absent, a link to something as present (and is refused below).
  journal.settings_existed = internal::exists(data_root / kSensitiveEntries[0]);
  journal.secrets_existed = internal::exists(data_root / kSensitiveEntries[1]);
  journal.owner_existed = internal::exists(data_root / kSensitiveEntries[2]);

  if (auto made = make_dirs(archive_dir); !made) return std::unexpected(std::move(made.error()));
  if (auto written = write_account_archive_journal(archive_dir, journal); !written)
    return std::unexpected(std::move(written.error()));

  tx.emplace(AccountArchiveTransaction(archive_dir, data_root, cache_root, journal));
  auto fail = [&](AppError error) {
    return std::unexpected(tx->rollback_after_begin_failure(std::move(error)));
  };

  for (const auto& entry : account_archive_entry_names(data_root)) {
    const fs::path live = data_root / entry;
    if (!entry_present(live)) continue;
    if (auto prepared = tx->prepare_pending_archive_root(archive_dir); !prepared)
      return fail(std::move(prepared.error()));
    const fs::path archived = archive_dir / entry;
    if (auto moved = relocate(live, archived); !moved) return fail(std::move(moved.error()));
    tx->relocated_.emplace_back(live, archived);
    tx->report_.moved.push_back(text::from_utf8_lossy(entry));
  }
  if (!tx->report_.moved.empty()) {
    tx->report_.archive_dir = shown(archive_dir);
    harden_dir_permissions(data_root / kAccountArchiveDir);
  }

  if (entry_present(media_cache)) {
    if (auto prepared = tx->prepare_pending_archive_root(cache_archive_dir); !prepared)
      return fail(std::move(prepared.error()));
    const fs::path archived = cache_archive_dir / kMediaCacheDir;
    if (auto moved = relocate(media_cache, archived); !moved) return fail(std::move(moved.error()));
    tx->relocated_.emplace_back(media_cache, archived);
    tx->report_.moved_media_cache = true;
    harden_dir_permissions(cache_root / kAccountArchiveDir);
  }

  if (auto prepared = tx->prepare_pending_archive_root(archive_dir); !prepared)
    return fail(std::move(prepared.error()));
  const fs::path snapshot_dir = snapshot_dir_of(archive_dir);
  if (auto made = make_dirs(snapshot_dir, 0700); !made) return fail(std::move(made.error()));
  harden_dir_permissions(snapshot_dir);

  const std::array<bool, 3> existed = {journal.settings_existed, journal.secrets_existed,
                                       journal.owner_existed};
  for (std::size_t i = 0; i < kSensitiveEntries.size(); ++i) {
    const fs::path live = data_root / kSensitiveEntries[i];
    const fs::path copy = snapshot_dir / kSensitiveEntries[i];
    if (existed[i]) {
      if (auto copied = copy_account_path(live, copy); !copied) {
        AppError error = std::move(copied.error());
        if (auto removed = remove_account_path_if_present(copy); !removed)
          error = AppError::config("account-state snapshot failed (" + error.message() +
                                   "); partial snapshot cleanup failed (" +
                                   removed.error().message() + ")");
        return fail(std::move(error));
      }
    }
    tx->snapshots_.push_back({live, copy, existed[i]});
  }

  // The phase in memory changes only once its journal landed: the rollback decides by it
  // whether the snapshot must be copied back, and it must agree with what a crash leaves for
  // the recovery.
  AccountArchiveJournal prepared = tx->journal_;
  prepared.phase = AccountArchivePhase::Prepared;
  if (auto written = write_account_archive_journal(archive_dir, prepared); !written) {
    // A write that failed in its last folder flush has put "prepared" in place all the same.
    // Say "archiving" again before the rollback drops the snapshot; if even that fails, the
    // snapshot (still equal to the live state) stays with the marker for the next start.
    if (auto back = write_account_archive_journal(archive_dir, tx->journal_); !back)
      tx->snapshots_.clear();
    return fail(std::move(written.error()));
  }
  tx->journal_ = std::move(prepared);
  return std::move(*tx);
}

}  // namespace zorv::fsutil
