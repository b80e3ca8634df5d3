#include "migrate/migrate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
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

std::expected<std::uint64_t, AppError> build_staging(const fs::path& base, const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (auto made = fsutil::create_dir_all(staging); !made) return std::unexpected(std::move(made.error()));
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
  // One flush of the whole copy before the flag says it is complete.
  if (const int e = failpoint::on_step(failpoint::Step::Sync, staging.native())) return std::unexpected(migrate_errno(e, staging));
  if (!failpoint::flush_skipped()) {
    const int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(migrate_errno(errno, staging));
    const int synced = ::syncfs(dir);
    const int err = errno;
    ::close(dir);
    if (synced != 0) return std::unexpected(migrate_errno(err, staging));
  }
  if (auto flagged = fsutil::write_atomic(staging / kStagingCompleteFlag, std::to_string(copied)); !flagged)
    return std::unexpected(std::move(flagged.error()));
  return copied;
}

void identity_failed(const fs::path& staging, const AppError& error) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  migrate_log()->error("identity migration: failed, keeping legacy layout: {}", error.message());
}

// Moves the flagged staging folder's entries into the current folder one by one (the current
// folder, with the lock file this process holds, stays), then the marker, then the emptied
// staging folder goes.
void finish_staging(const fs::path& staging, const fs::path& current) {
  std::uint64_t copied = 0;
  if (auto flag = fsutil::read_file_bytes(staging / kStagingCompleteFlag)) {
    const std::string_view t = text::trim(*flag);
    (void)std::from_chars(t.data(), t.data() + t.size(), copied);
  }
  auto entries = migrate_list(staging);
  if (!entries) return identity_failed(staging, entries.error());
  if (auto made = fsutil::create_dir_all(current); !made) return identity_failed(staging, made.error());
  for (const fs::directory_entry& e : *entries) {
    if (e.path().filename() == kStagingCompleteFlag) continue;
    const fs::path to = current / e.path().filename();
    if (migrate_exists(to)) return identity_failed(staging, migrate_errno(EEXIST, to));
    if (auto moved = fsutil::rename_durable(e.path(), to); !moved) return identity_failed(staging, moved.error());
  }
  write_marker(current / kIdentityMarker, "migrated");
  migrate_log()->info(
      "identity migration: copied {} file(s) from legacy dirs into {} (legacy copies left in place for rollback)",
      copied, current.string());
  (void)fsutil::remove_dir_all_durable(staging);
}

// True when the folder holds anything but ".DS_Store", the marker and the process's own entries.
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

void identity_migration(const fs::path& base, const fs::path& current) {
  const fs::path marker = current / kIdentityMarker;
  const fs::path staging = base / (std::string(fsutil::kBundleIdentifier) + std::string(kStagingSuffix));
  if (migrate_exists(marker)) {
    // A stop after the marker and before the staging folder went leaves it emptied.
    if (auto left = migrate_list(staging); left && (left->empty() || (left->size() == 1 &&
                                                                       (*left)[0].path().filename() == kStagingCompleteFlag)))
      (void)fsutil::remove_dir_all_durable(staging);
    return;
  }
  std::error_code ec;
  if (fs::is_regular_file(staging / kStagingCompleteFlag, ec)) return finish_staging(staging, current);
  // A copy cut short before its flag: whatever this start decides, it is not kept.
  fs::remove_all(staging, ec);
  if (holds_data(current)) {
    migrate_log()->warn("identity migration: {} already has data without a marker; leaving it as-is",
                        current.string());
    write_marker(marker, "existing-data");
    return;
  }
  bool any_legacy = false;
  for (const std::string_view name : kLegacyFolders) any_legacy = any_legacy || migrate_is_dir(base / name);
  if (!any_legacy) {
    write_marker(marker, "fresh-install");
    migrate_log()->info("identity migration: fresh install, nothing to migrate");
    return;
  }
  if (auto built = build_staging(base, staging); !built) return identity_failed(staging, built.error());
  finish_staging(staging, current);
}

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
  std::error_code made;
  fs::create_directories(dst, made);
  if (made) return std::unexpected(migrate_ec(made, dst));
  auto entries = migrate_list(src);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::uint64_t copied = 0;
  for (const fs::directory_entry& e : *entries) {
    const std::string name = migrate_name(e.path());
    if (name == ".DS_Store" || process_own(name)) continue;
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
    const nlohmann::json session = nlohmann::json::parse(**secret, nullptr, false);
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

void run_startup_migration(const migrations::RepairSlots& slots) noexcept {
  migrate_guarded([&] {
    if (fsutil::uses_isolated_data_root()) {
      migrations::run_data_repairs(fsutil::data_root(), slots);
      adopt_existing_account_owner();
      return;
    }
    const std::optional<fs::path> base = fsutil::user_data_dir();
    if (!base) return;
    const fs::path current = *base / fsutil::kBundleIdentifier;
    migrate_guarded([&] { identity_migration(*base, current); });
    migrations::run_data_repairs(current, slots);
    adopt_existing_account_owner();
  });
}

}  // namespace zorv::migrate
