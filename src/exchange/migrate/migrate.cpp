#include "migrate/migrate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "migrate/markers.hpp"
#include "platform/child_records.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_paths.hpp"
#include "store/fsutil_upkeep.hpp"
#include "store/identity.hpp"

namespace zorv::migrate {

namespace {

auto migrate_log() { return log::logger("zorv_lib::migrate"); }

std::string migrate_name(const fs::path& p) { return text::from_utf8_lossy(p.filename().native()); }

AppError migrate_errno(int err, const fs::path& at) {
  return AppError::io(io_kind_from_errno(err),
                      std::string(std::strerror(err)) + " at path " + text::from_utf8_lossy(at.native()));
}

AppError migrate_ec(const std::error_code& ec, const fs::path& at) { return migrate_errno(ec.value(), at); }

bool migrate_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool migrate_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// What the starting process itself keeps in the data root before the migration runs: the lock
// it holds and the folder of its child-process records. Neither is data, and neither is copied
// from a legacy installation (its records name processes of another time).
bool process_own(const std::string& name) {
  return name == fsutil::kDataRootLockFile || name == process::kChildRecordsDir;
}

// A regular file copied as one durable step of the crash tests (where a fault can be injected),
// with its times: the repairs after the copy date untimed messages, expire drafts and prune
// backups by them. The copy is not flushed here: the whole staging folder is, once.
std::expected<void, AppError> migrate_copy_file(const fs::path& from, const fs::path& to) {
  if (const int e = failpoint::on_step(failpoint::Step::Write, to.native())) return std::unexpected(migrate_errno(e, to));
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(migrate_errno(errno, from));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(migrate_errno(err, from));
  }
  // The owner's bits alone: what moves into the data root is private there, however the older
  // installation kept it.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0700);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(migrate_errno(err, to));
  }
  int err = 0;
  bool in_kernel = true;
  std::vector<char> buf;
  for (;;) {
    ssize_t n = 0;
    if (in_kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        buf.resize(1 << 16);
        continue;
      }
    } else {
      n = ::read(in, buf.data(), buf.size());
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          n = -1;
          break;
        }
        done += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
  }
  if (err == 0) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(migrate_errno(err, to));
  return {};
}

// The entries of a folder, or the listing's error. Entries that cannot be read are skipped.
std::expected<std::vector<fs::directory_entry>, AppError> migrate_list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(migrate_ec(ec, dir));
  std::vector<fs::directory_entry> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// The settings and key files of a "Quillmora" folder taken beside a "ZORV" one.
bool quillmora_takes(const std::string& name) {
  return name == "settings.json" || name == ".api_key" || name.starts_with("settings.json.bak.") ||
         name.starts_with(".secret_");
}

// The marker's line, as the markers of every repair read.
std::string identity_marker_line(std::string_view outcome) { return migrations::marker_line(outcome); }

// The staging folder's copy of the legacy folders, flushed, then the marker "migrated" inside it:
// a staging folder with the marker is complete and only waits to be put in place.
std::expected<std::uint64_t, AppError> build_staging(const fs::path& base, const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (auto made = fsutil::create_dir_all(staging); !made) return std::unexpected(std::move(made.error()));
  // It becomes the data root, which is private.
  fsutil::harden_dir_permissions(staging);
  std::uint64_t copied = 0;
  const fs::path zorv = base / "ZORV";
  const fs::path bundle = base / "com.zorv.app";
  const fs::path quillmora = base / "Quillmora";
  const bool has_zorv = migrate_is_dir(zorv);
  if (has_zorv) {
    auto n = copy_tree(zorv, staging, false);
    if (!n) return std::unexpected(std::move(n.error()));
    copied += *n;
  }
  if (migrate_is_dir(bundle)) {
    auto n = copy_tree(bundle, staging, true);
    if (!n) return std::unexpected(std::move(n.error()));
    copied += *n;
  }
  if (migrate_is_dir(quillmora)) {
    if (!has_zorv) {
      auto n = copy_tree(quillmora, staging, true);
      if (!n) return std::unexpected(std::move(n.error()));
      copied += *n;
    } else {
      auto entries = migrate_list(quillmora);
      if (!entries) return std::unexpected(std::move(entries.error()));
      for (const fs::directory_entry& e : *entries) {
        std::error_code type_ec;
        const fs::file_status st = e.symlink_status(type_ec);
        const std::string name = migrate_name(e.path());
        if (type_ec || !fs::is_regular_file(st) || !quillmora_takes(name)) continue;
        const fs::path to = staging / e.path().filename();
        if (migrate_exists(to)) continue;
        if (auto done = migrate_copy_file(e.path(), to); !done) return std::unexpected(std::move(done.error()));
        ++copied;
      }
    }
  }
  // One flush of the whole copy before the marker says it is complete.
  if (const int e = failpoint::on_step(failpoint::Step::Sync, staging.native())) return std::unexpected(migrate_errno(e, staging));
  if (!failpoint::flush_skipped()) {
    const int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(migrate_errno(errno, staging));
    const int synced = ::syncfs(dir);
    const int err = errno;
    ::close(dir);
    if (synced != 0) return std::unexpected(migrate_errno(err, staging));
  }
  if (auto marked = fsutil::write_atomic(staging / kIdentityMarker, identity_marker_line("migrated")); !marked)
    return std::unexpected(std::move(marked.error()));
  return copied;
}

bool staging_complete(const fs::path& staging) {
  std::error_code ec;
  return fs::is_regular_file(staging / kIdentityMarker, ec) || fs::is_regular_file(staging / kStagingCompleteFlag, ec);
}

// The regular files below a folder (a staging folder completed by an earlier start).
std::uint64_t count_files(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && it->path().filename() != kIdentityMarker) ++n;
  return n;
}

// A rename that reports a failure of the flush after it is still a rename done.
std::expected<void, AppError> migrate_rename(const fs::path& from, const fs::path& to) {
  auto moved = fsutil::rename_durable(from, to);
  if (moved || migrate_exists(from) || !migrate_exists(to)) return moved;
  migrate_log()->warn("identity migration: flushing after moving {} failed: {}", to.string(),
                      moved.error().message());
  return {};
}

// Holds the lock file of a current folder while its entries move, so that no instance holds the
// data root meanwhile (the lock stays on the file as it moves).
class HeldRootLock {
 public:
  HeldRootLock() = default;
  HeldRootLock(const HeldRootLock&) = delete;
  HeldRootLock& operator=(const HeldRootLock&) = delete;
  ~HeldRootLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, AppError> take(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return {};  // no lock file: nobody can hold it
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK)
        return std::unexpected(AppError::config("the data root " + file.parent_path().string() +
                                                " is in use by another running process of the application"));
      return std::unexpected(migrate_errno(errno, file));
    }
    return {};
  }

 private:
  int fd_ = -1;
};

// Puts a complete staging folder in place of the current folder with one rename: what the
// current folder still holds (".DS_Store", a lock file, child records; after an earlier build's
// stop, entries already moved out of the staging folder) goes into the staging folder first, so
// the current folder is empty when the staging folder replaces it, and no start ever sees part
// of the copy.
std::expected<void, AppError> put_in_place(const fs::path& staging, const fs::path& current) {
  HeldRootLock held;
  if (auto taken = held.take(current / fsutil::kDataRootLockFile); !taken) return taken;
  if (migrate_is_dir(current)) {
    auto entries = migrate_list(current);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const fs::directory_entry& e : *entries) {
      const fs::path to = staging / e.path().filename();
      if (migrate_exists(to)) {
        const std::string name = migrate_name(e.path());
        if (name != ".DS_Store" && !process_own(name)) return std::unexpected(migrate_errno(EEXIST, to));
        std::error_code ec;
        fs::remove_all(e.path(), ec);
        if (ec) return std::unexpected(migrate_ec(ec, e.path()));
        continue;
      }
      if (auto moved = migrate_rename(e.path(), to); !moved) return moved;
    }
  }
  if (std::error_code ec; fs::is_regular_file(staging / kStagingCompleteFlag, ec)) {
    if (!fs::is_regular_file(staging / kIdentityMarker, ec))
      if (auto marked = fsutil::write_atomic(staging / kIdentityMarker, identity_marker_line("migrated")); !marked)
        return std::unexpected(std::move(marked.error()));
    if (auto gone = fsutil::remove_file_durable(staging / kStagingCompleteFlag); !gone) return gone;
  }
  // Onto an empty folder (or none), a folder's rename replaces it.
  return migrate_rename(staging, current);
}

AppError identity_failed(const fs::path& staging, const AppError& error) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  migrate_log()->error("identity migration: failed, keeping legacy layout: {}", error.message());
  return error;
}

// True when the folder holds anything but ".DS_Store", the marker and what a start keeps there
// before it is migrated (its lock, its child records).
bool holds_data(const fs::path& current) {
  std::error_code ec;
  fs::directory_iterator it(current, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = migrate_name(it->path());
    if (name != ".DS_Store" && name != kIdentityMarker && !process_own(name)) return true;
  }
  return false;
}

std::expected<void, AppError> identity_migration(const fs::path& base, const fs::path& current,
                                                 const fs::path& staging) {
  const fs::path marker = current / kIdentityMarker;
  std::error_code ec;
  if (staging_complete(staging)) {
    // What this build's start finds in the current folder before its copy is no data; data there
    // now came from elsewhere (an earlier build started meanwhile) and keeps its place.
    if (!fs::is_regular_file(staging / kStagingCompleteFlag, ec) && holds_data(current)) {
      fs::remove_all(staging, ec);
      migrate_log()->warn("identity migration: {} already has data without a marker; leaving it as-is",
                          current.string());
      write_marker(marker, "existing-data");
      return {};
    }
    const std::uint64_t copied = count_files(staging);
    if (auto placed = put_in_place(staging, current); !placed) return std::unexpected(identity_failed(staging, placed.error()));
    migrate_log()->info(
        "identity migration: copied {} file(s) from legacy dirs into {} (legacy copies left in place for rollback)",
        copied, current.string());
    return {};
  }
  // A copy cut short before its marker: whatever this start decides, it is not kept.
  fs::remove_all(staging, ec);
  if (holds_data(current)) {
    migrate_log()->warn("identity migration: {} already has data without a marker; leaving it as-is",
                        current.string());
    write_marker(marker, "existing-data");
    return {};
  }
  bool any_legacy = false;
  for (const std::string_view name : kLegacyFolders) any_legacy = any_legacy || migrate_is_dir(base / name);
  if (!any_legacy) {
    write_marker(marker, "fresh-install");
    migrate_log()->info("identity migration: fresh install, nothing to migrate");
    return {};
  }
  auto built = build_staging(base, staging);
  if (!built) return std::unexpected(identity_failed(staging, built.error()));
  if (auto placed = put_in_place(staging, current); !placed) return std::unexpected(identity_failed(staging, placed.error()));
  migrate_log()->info(
      "identity migration: copied {} file(s) from legacy dirs into {} (legacy copies left in place for rollback)",
      *built, current.string());
  return {};
}

// The lock that keeps two starts from migrating at once. It lies beside the current folder, not
// in it: the current folder is replaced while it is held.
class MigrationLock {
 public:
  MigrationLock() = default;
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;
  ~MigrationLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, AppError> take(const fs::path& file) {
    std::error_code ec;
    fsutil::create_private_dirs(file.parent_path(), ec);
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return std::unexpected(migrate_errno(errno, file));
    // Another start that migrates now is waited for: its outcome is this start's.
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) return std::unexpected(migrate_errno(errno, file));
    return {};
  }

 private:
  int fd_ = -1;
};

template <class F>
void migrate_guarded(F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      migrate_log()->error("start-up migration failed: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace

std::expected<std::uint64_t, AppError> copy_tree(const fs::path& src, const fs::path& dst, bool skip_existing) {
  // Not flushed one by one: the staging folder is flushed whole before its flag is written.
  if (auto made = fsutil::create_dir_all(dst); !made) return std::unexpected(std::move(made.error()));
  auto entries = migrate_list(src);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::uint64_t copied = 0;
  for (const fs::directory_entry& e : *entries) {
    const std::string name = migrate_name(e.path());
    // A legacy folder's own migration marker would mark a copy complete before it is.
    if (name == ".DS_Store" || process_own(name) || name == kIdentityMarker || name == kStagingCompleteFlag) continue;
    std::error_code ec;
    const fs::file_status st = e.symlink_status(ec);
    if (ec) continue;
    const fs::path to = dst / e.path().filename();
    if (fs::is_regular_file(st)) {
      if (skip_existing && migrate_exists(to)) continue;
      if (auto done = migrate_copy_file(e.path(), to); !done) return std::unexpected(std::move(done.error()));
      ++copied;
    } else if (fs::is_directory(st)) {
      auto n = copy_tree(e.path(), to, skip_existing);
      if (!n) return n;
      copied += *n;
    }
  }
  return copied;
}

void adopt_existing_account_owner() noexcept {
  try {
    const fs::path root = fsutil::data_root();
    if (identity::local_account_owner_in(root)) return;
    auto secret = account::get_secret_ns_in(root, "workspace", account::kSessionAccount);
    if (!secret || !*secret) return;
    const nlohmann::json session = zorv::json::parse_outside_or_discarded(**secret);
    if (!session.is_object()) return;
    const auto user = session.find("user_id");
    if (user == session.end() || !user->is_string()) return;
    const std::string& id = user->get_ref<const std::string&>();
    if (text::trim(id).empty()) return;
    if (auto recorded = identity::set_local_account_owner(id); recorded) {
      migrate_log()->info("account isolation: adopted existing session as local data owner");
    } else {
      migrate_log()->error("account isolation: could not record data owner: {}", recorded.error().message());
    }
  } catch (...) {
    // A failure to read or record the owner never stops start-up.
  }
}

std::expected<void, AppError> migrate_default_data_root() noexcept {
  try {
    if (fsutil::uses_isolated_data_root()) return {};
    const std::optional<fs::path> base = fsutil::user_data_dir();
    if (!base) return {};
    const fs::path current = *base / fsutil::kBundleIdentifier;
    const fs::path staging = *base / (std::string(fsutil::kBundleIdentifier) + std::string(kStagingSuffix));
    // Nearly every start: migrated long ago, nothing left over.
    if (migrate_exists(current / kIdentityMarker) && !migrate_exists(staging)) return {};
    MigrationLock lock;
    if (auto taken = lock.take(*base / (std::string(fsutil::kBundleIdentifier) + std::string(kMigrationLockSuffix)));
        !taken) {
      migrate_log()->error("identity migration: failed, keeping legacy layout: {}", taken.error().message());
      return std::unexpected(std::move(taken.error()));
    }
    if (migrate_exists(current / kIdentityMarker)) {
      // A staging folder beside a migrated folder is a copy nobody will use.
      (void)fsutil::remove_dir_all_durable(staging);
      return {};
    }
    return identity_migration(*base, current, staging);
  } catch (const AppError& e) {
    migrate_log()->error("identity migration: failed, keeping legacy layout: {}", e.message());
    return std::unexpected(e);
  } catch (const std::exception& e) {
    migrate_log()->error("identity migration: failed, keeping legacy layout: {}", e.what());
    return std::unexpected(AppError::config(e.what()));
  }
}

void run_startup_migration(const migrations::RepairSlots& slots) noexcept {
  migrate_guarded([&] {
    if (fsutil::uses_isolated_data_root()) {
      migrations::run_data_repairs(fsutil::data_root(), slots);
      adopt_existing_account_owner();
      return;
    }
    const std::optional<fs::path> base = fsutil::user_data_dir();
    if (!base) return;
    std::vector<fs::path> legacy;
    for (const std::string_view name : kLegacyFolders) legacy.push_back(*base / name);
    migrations::run_data_repairs(*base / fsutil::kBundleIdentifier, slots, legacy);
    adopt_existing_account_owner();
  });
}

}  // namespace zorv::migrate
