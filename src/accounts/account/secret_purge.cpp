#include "account/secret_purge.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "account/keychain.hpp"
#include "account/secret_store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"

namespace zorv::account {

namespace secret_purge_detail {

constexpr std::string_view kMigrationLogTarget = "zorv_lib::secrets";

std::array<std::string_view, 2> purge_keychain_services() {
  return {fsutil::kBundleIdentifier, kLegacyKeychainService};
}

bool is_flat_secret_name(std::string_view name) {
  return name == kFlatApiKeyFile || name.starts_with(kFlatSecretPrefix);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "; ";
    out += item;
  }
  return out;
}

// One directory entry as the walks see it: its name (lossy UTF-8), its path and its type
// without following a symbolic link.
struct Entry {
  std::string name;
  fs::path path;
  fs::file_type type = fs::file_type::unknown;
};

// Lists `dir`. A missing folder answers none; a listing error, or an entry whose type cannot be
// read, is reported through `on_error` (a listing error ends the walk). Without `on_error` every
// error ends the walk and is answered.
struct Listing {
  std::vector<Entry> entries;
  bool missing = false;
};

std::expected<Listing, AppError> list_dir(
    const fs::path& dir, const std::function<void(const AppError&)>& on_entry_error = {}) {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      listing.missing = true;
      return listing;
    }
    return std::unexpected(AppError::from_error_code(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    Entry entry;
    entry.path = it->path();
    entry.name = text::from_utf8_lossy(entry.path.filename().native());
    std::error_code type_ec;
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) {
      AppError error = AppError::from_error_code(type_ec);
      if (!on_entry_error) return std::unexpected(std::move(error));
      on_entry_error(error);
      continue;
    }
    entry.type = st.type();
    listing.entries.push_back(std::move(entry));
  }
  if (ec) {
    AppError error = AppError::from_error_code(ec);
    if (!on_entry_error) return std::unexpected(std::move(error));
    on_entry_error(error);
  }
  return listing;
}

std::vector<fs::path> examined_folders(const SecretFolders& folders) {
  std::vector<fs::path> out{folders.data_root};
  if (folders.legacy_dir) out.push_back(*folders.legacy_dir);
  return out;
}

// The type of `path` without following a link: none when it does not exist.
std::expected<std::optional<fs::file_type>, AppError> entry_type(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::file_type>{};
    return std::unexpected(AppError::from_error_code(ec));
  }
  if (st.type() == fs::file_type::not_found) return std::optional<fs::file_type>{};
  return std::optional<fs::file_type>(st.type());
}

// A failure that names what it left behind.
std::string shown_error(const fs::path& path, const AppError& error) {
  return text::from_utf8_lossy(path.native()) + ": " + error.message();
}

// Removes the flat secret files and the ".secrets" tree of one folder.
void purge_folder(const fs::path& folder, std::size_t& removed,
                  std::vector<std::string>& failures) {
  std::vector<std::string> flat_problems;
  auto listing = list_dir(folder, [&](const AppError& e) { flat_problems.push_back(e.message()); });
  if (!listing) {
    failures.push_back(shown_error(folder, listing.error()));
  } else {
    for (const Entry& entry : listing->entries) {
      if (entry.type != fs::file_type::regular && entry.type != fs::file_type::symlink) continue;
      if (!is_flat_secret_name(entry.name)) continue;
      if (auto gone = fsutil::remove_file_durable(entry.path); gone) {
        ++removed;
      } else {
        flat_problems.push_back(shown_error(entry.path, gone.error()));
      }
    }
  }
  if (!flat_problems.empty())
    failures.push_back("failed to delete flat account secrets: " + joined(flat_problems));

  const fs::path tree = folder / kSecretsDir;
  auto type = entry_type(tree);
  if (!type) {
    failures.push_back(shown_error(tree, type.error()));
    return;
  }
  if (!*type) return;
  if (**type != fs::file_type::directory) {
    failures.push_back("reserved secret namespace is not a directory: " +
                       text::from_utf8_lossy(tree.native()));
    return;
  }
  auto count = count_files_recursively(tree);
  if (!count) {
    failures.push_back(shown_error(tree, count.error()));
    return;
  }
  if (auto gone = fsutil::remove_dir_all_durable(tree); !gone) {
    failures.push_back(shown_error(tree, gone.error()));
    return;
  }
  removed += *count;
}

// The working set, or the first refusal of an extra account.
std::expected<std::set<std::string>, AppError> strict_working_set(
    const std::vector<std::string>& extra_accounts) {
  for (const auto& account : extra_accounts) {
    if (auto ok = fsutil::safe_segment(account); !ok) return std::unexpected(std::move(ok.error()));
  }
  return purge_working_set(extra_accounts, nullptr);
}

// A keychain password that counts as present: non-empty.
std::expected<bool, AppError> keychain_present(const ReadKeychainPassword& read,
                                               std::string_view service,
                                               std::string_view account) {
  auto password = read(service, account);
  if (!password) {
    AppError error = std::move(password.error());
    if (!error.is<app_error::Keyring>())
      return std::unexpected(AppError(app_error::Keyring{error.message()}));
    return std::unexpected(std::move(error));
  }
  return *password && !(*password)->empty();
}

std::optional<fs::path> legacy_file(const SecretFolders& folders, std::string_view name) {
  if (!folders.legacy_dir) return std::nullopt;
  return *folders.legacy_dir / name;
}

void add_flat_accounts(const fs::path& folder, std::set<std::string>& accounts,
                       std::optional<AppError>& error) {
  auto listing = list_dir(folder);
  if (!listing) {
    error = std::move(listing.error());
    return;
  }
  for (const Entry& entry : listing->entries) {
    if (entry.type != fs::file_type::regular) continue;
    if (entry.name.size() <= kFlatSecretPrefix.size() || !entry.name.starts_with(kFlatSecretPrefix))
      continue;
    std::string account = entry.name.substr(kFlatSecretPrefix.size());
    if (fsutil::safe_segment(account)) accounts.insert(std::move(account));
  }
}

// The keychain bound to the process: the real service reads and deletes, unless the data root
// is isolated (then the functions are empty and the keychain stays closed).
ReadKeychainPassword process_keychain_read() {
  if (fsutil::uses_isolated_data_root()) return {};
  return [](std::string_view service, std::string_view account)
             -> std::expected<std::optional<std::string>, AppError> {
    auto entry = profile_keyring_entry(service, account);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return std::optional<std::string>{};
    return (*entry)->read_password();
  };
}

DeleteKeychainCredential process_keychain_delete() {
  if (fsutil::uses_isolated_data_root()) return {};
  return [](std::string_view service, std::string_view account) -> PurgeStatus {
    auto entry = profile_keyring_entry(service, account);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return {};
    if (auto deleted = (*entry)->delete_credential(); !deleted)
      return std::unexpected(std::move(deleted.error()));
    return {};
  };
}

SecretFolders process_folders() { return {fsutil::data_root(), legacy_fallback_dir()}; }

}  // namespace secret_purge_detail

namespace secret_purge_detail {

// The end of every purge once its files are done: the keychain items of the working set are
// deleted, every failure so far is reported (folders first, then accounts), and the keychain is
// verified.
std::expected<std::size_t, AppError> purge_keychain_and_report(
    std::size_t removed, std::vector<std::string> failures, const std::vector<std::string>& extra_accounts,
    const DeleteKeychainCredential& delete_keychain_credential, const ReadKeychainPassword& read_keychain_password) {
  const std::set<std::string> accounts = purge_working_set(extra_accounts, &failures);
  if (delete_keychain_credential) {
    for (const auto& account : accounts) {
      for (std::string_view service : purge_keychain_services()) {
        if (auto gone = delete_keychain_credential(service, account); !gone)
          failures.push_back(std::string(service) + "/" + account + ": " + gone.error().message());
      }
    }
  }
  if (!failures.empty())
    return std::unexpected(AppError::config("account credential purge was incomplete: " + joined(failures)));
  if (auto verified = verify_keychain_accounts_absent_with(extra_accounts, read_keychain_password); !verified)
    return std::unexpected(std::move(verified.error()));
  return removed;
}

}  // namespace secret_purge_detail


std::set<std::string> purge_working_set(const std::vector<std::string>& extra_accounts,
                                        std::vector<std::string>* refused) {
  std::set<std::string> set(kAccountSecretNames.begin(), kAccountSecretNames.end());
  for (const auto& account : extra_accounts) {
    if (auto ok = fsutil::safe_segment(account); !ok) {
      if (refused) refused->push_back(ok.error().message());
      continue;
    }
    set.insert(account);
  }
  return set;
}

std::expected<std::size_t, AppError> count_files_recursively(const fs::path& dir) {
  auto listing = secret_purge_detail::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (listing->missing)
    return std::unexpected(AppError::from_errno(ENOENT));
  std::size_t count = 0;
  for (const secret_purge_detail::Entry& entry : listing->entries) {
    if (entry.type == fs::file_type::regular || entry.type == fs::file_type::symlink) {
      ++count;
    } else if (entry.type == fs::file_type::directory) {
      auto below = count_files_recursively(entry.path);
      if (!below) return below;
      count += *below;
    }
  }
  return count;
}

std::expected<std::size_t, AppError> purge_account_secrets_in(
    const SecretFolders& folders, const std::vector<std::string>& extra_accounts,
    const DeleteKeychainCredential& delete_keychain_credential,
    const ReadKeychainPassword& read_keychain_password) {
  std::vector<std::string> failures;
  std::size_t removed = 0;
  for (const fs::path& folder : secret_purge_detail::examined_folders(folders)) secret_purge_detail::purge_folder(folder, removed, failures);
  return secret_purge_detail::purge_keychain_and_report(removed, std::move(failures), extra_accounts,
                                                        delete_keychain_credential, read_keychain_password);
}

std::expected<std::size_t, AppError> purge_account_secrets(
    const std::vector<std::string>& extra_accounts) {
  return purge_account_secrets_in(secret_purge_detail::process_folders(), extra_accounts, secret_purge_detail::process_keychain_delete(),
                                  secret_purge_detail::process_keychain_read());
}

PurgeStatus verify_keychain_accounts_absent_with(const std::vector<std::string>& extra_accounts,
                                                 const ReadKeychainPassword& read) {
  auto accounts = secret_purge_detail::strict_working_set(extra_accounts);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  if (!read) return {};
  for (const auto& account : *accounts) {
    for (std::string_view service : secret_purge_detail::purge_keychain_services()) {
      auto present = secret_purge_detail::keychain_present(read, service, account);
      if (!present) return std::unexpected(std::move(present.error()));
      if (*present)
        return std::unexpected(AppError::config("account credential purge left Keychain account " +
                                                account + " behind"));
    }
  }
  return {};
}

PurgeStatus verify_keychain_accounts_absent(const std::vector<std::string>& extra_accounts) {
  return verify_keychain_accounts_absent_with(extra_accounts, secret_purge_detail::process_keychain_read());
}

PurgeStatus materialize_one(const SecretFolders& folders, std::string_view account,
                            std::string_view flat_file_name,
                            const ReadKeychainPassword& keychain_read_for_transition) {
  auto target = namespaced_path_in(folders.data_root, kWorkspaceNamespace, account);
  if (!target) return std::unexpected(std::move(target.error()));
  if (read_file(*target)) return {};

  std::optional<std::string> value = read_file(folders.data_root / flat_file_name);
  if (!value) {
    if (auto legacy = secret_purge_detail::legacy_file(folders, flat_file_name)) value = read_file(*legacy);
  }
  if (!value && keychain_read_for_transition) {
    for (std::string_view service : secret_purge_detail::purge_keychain_services()) {
      auto password = keychain_read_for_transition(service, account);
      if (!password) {
        AppError error = std::move(password.error());
        if (!error.is<app_error::Keyring>())
          return std::unexpected(AppError(app_error::Keyring{error.message()}));
        return std::unexpected(std::move(error));
      }
      if (*password && !(*password)->empty()) {
        value = std::move(**password);
        break;
      }
    }
  }
  if (!value) return {};

  const std::string trimmed(text::trim(*value));
  if (auto made = ensure_namespaced_dirs(folders.data_root, *target); !made) return made;
  if (auto written = write_secret_file(*target, trimmed); !written) return written;
  if (read_file(*target) != trimmed)
    return std::unexpected(AppError::config("failed to verify materialized account secret " +
                                            std::string(account)));
  return {};
}

PurgeStatus materialize_account_secrets_for_transition_in(
    const SecretFolders& folders, const std::vector<std::string>& extra_accounts,
    const ReadKeychainPassword& keychain_read_for_transition) {
  auto accounts = secret_purge_detail::strict_working_set(extra_accounts);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  for (const fs::path& folder : secret_purge_detail::examined_folders(folders)) {
    std::optional<AppError> error;
    secret_purge_detail::add_flat_accounts(folder, *accounts, error);
    if (error) return std::unexpected(std::move(*error));
  }
  if (auto copied = materialize_one(folders, kOpenRouterAccount, kFlatApiKeyFile,
                                    keychain_read_for_transition);
      !copied)
    return copied;
  for (const auto& account : *accounts) {
    const std::string flat = std::string(kFlatSecretPrefix) + account;
    if (auto copied = materialize_one(folders, account, flat, keychain_read_for_transition);
        !copied)
      return copied;
  }
  return {};
}

PurgeStatus materialize_account_secrets_for_transition(
    const std::vector<std::string>& extra_accounts) {
  return materialize_account_secrets_for_transition_in(secret_purge_detail::process_folders(), extra_accounts,
                                                       secret_purge_detail::process_keychain_read());
}

std::expected<bool, AppError> namespaced_secret_remains(const fs::path& dir) {
  auto listing = secret_purge_detail::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (listing->missing) return std::unexpected(AppError::from_errno(ENOENT));
  for (const secret_purge_detail::Entry& entry : listing->entries) {
    if (entry.type != fs::file_type::directory) return true;
    auto below = namespaced_secret_remains(entry.path);
    if (!below || *below) return below;
  }
  return false;
}

namespace secret_purge_detail {

// The identity of the entry at `path` (not following a link): none when it does not exist.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

std::expected<std::optional<FileIdentity>, AppError> identity_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileIdentity>{};
    return std::unexpected(AppError::from_errno(errno));
  }
  const auto modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return std::optional(FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                    static_cast<std::uint64_t>(st.st_size), modified});
}

// Appends every entry below `dir` that is no folder; false when one cannot be named.
std::expected<bool, AppError> list_tree(const fs::path& dir, const std::string& prefix, std::uint8_t folder,
                                        std::vector<SecretFileId>& out) {
  auto listing = list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  for (const Entry& entry : listing->entries) {
    const std::string raw = entry.path.filename().native();
    if (!fsutil::safe_segment(raw)) return false;
    const std::string path = prefix + "/" + raw;
    if (entry.type == fs::file_type::directory) {
      auto below = list_tree(entry.path, path, folder, out);
      if (!below || !*below) return below;
      continue;
    }
    auto id = identity_of(entry.path);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) out.push_back({folder, path, (*id)->device, (*id)->inode, (*id)->size, (*id)->modified});
  }
  return true;
}

}  // namespace secret_purge_detail

std::expected<std::optional<std::vector<SecretFileId>>, AppError> list_account_secret_files_in(
    const SecretFolders& folders) {
  namespace detail = secret_purge_detail;
  using Listed = std::optional<std::vector<SecretFileId>>;
  std::vector<SecretFileId> out;
  const std::vector<fs::path> all = detail::examined_folders(folders);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto folder = static_cast<std::uint8_t>(i);
    auto listing = detail::list_dir(all[i]);
    if (!listing) return std::unexpected(std::move(listing.error()));
    for (const detail::Entry& entry : listing->entries) {
      const std::string raw = entry.path.filename().native();
      if (entry.name == kSecretsDir) {
        if (entry.type != fs::file_type::directory) return Listed{};
        auto listed = detail::list_tree(entry.path, std::string(kSecretsDir), folder, out);
        if (!listed) return std::unexpected(std::move(listed.error()));
        if (!*listed) return Listed{};
        continue;
      }
      if (entry.type != fs::file_type::regular && entry.type != fs::file_type::symlink) continue;
      if (!detail::is_flat_secret_name(entry.name)) continue;
      if (!fsutil::safe_segment(raw)) return Listed{};
      auto id = detail::identity_of(entry.path);
      if (!id) return std::unexpected(std::move(id.error()));
      if (*id) out.push_back({folder, raw, (*id)->device, (*id)->inode, (*id)->size, (*id)->modified});
    }
  }
  return Listed(std::move(out));
}

std::expected<std::optional<std::vector<SecretFileId>>, AppError> list_account_secret_files() {
  return list_account_secret_files_in(secret_purge_detail::process_folders());
}

namespace secret_purge_detail {

// The listed file's place, when its folder is one of `folders`.
std::optional<fs::path> place_of(const SecretFolders& folders, const SecretFileId& file) {
  const std::vector<fs::path> all = examined_folders(folders);
  if (file.folder >= all.size()) return std::nullopt;
  return all[file.folder] / fs::path(file.path);
}

// Whether the listed file is still there as itself.
std::expected<bool, AppError> still_itself(const fs::path& place, const SecretFileId& file) {
  auto id = identity_of(place);
  if (!id) return std::unexpected(std::move(id.error()));
  return *id && (*id)->device == file.device && (*id)->inode == file.inode && (*id)->size == file.size &&
         (*id)->modified == file.modified;
}

}  // namespace secret_purge_detail

std::expected<std::size_t, AppError> purge_listed_secret_files_in(
    const SecretFolders& folders, const std::vector<SecretFileId>& files,
    const std::vector<std::string>& extra_accounts,
    const DeleteKeychainCredential& delete_keychain_credential,
    const ReadKeychainPassword& read_keychain_password) {
  namespace detail = secret_purge_detail;
  std::vector<std::string> failures;
  std::size_t removed = 0;
  for (const SecretFileId& file : files) {
    const auto place = detail::place_of(folders, file);
    if (!place) continue;  // a folder this machine does not have: nothing of it to remove
    auto same = detail::still_itself(*place, file);
    if (!same) {
      failures.push_back(detail::shown_error(*place, same.error()));
      continue;
    }
    if (!*same) continue;
    if (auto gone = fsutil::remove_file_durable(*place); gone) {
      ++removed;
    } else {
      failures.push_back(detail::shown_error(*place, gone.error()));
    }
  }
  return detail::purge_keychain_and_report(removed, std::move(failures), extra_accounts, delete_keychain_credential,
                                           read_keychain_password);
}

std::expected<std::size_t, AppError> purge_listed_secret_files(
    const std::vector<SecretFileId>& files, const std::vector<std::string>& extra_accounts) {
  return purge_listed_secret_files_in(secret_purge_detail::process_folders(), files, extra_accounts,
                                      secret_purge_detail::process_keychain_delete(),
                                      secret_purge_detail::process_keychain_read());
}

PurgeStatus verify_listed_secret_files_gone_in(const SecretFolders& folders,
                                               const std::vector<SecretFileId>& files) {
  for (const SecretFileId& file : files) {
    const auto place = secret_purge_detail::place_of(folders, file);
    if (!place) continue;
    auto same = secret_purge_detail::still_itself(*place, file);
    if (!same) return std::unexpected(std::move(same.error()));
    if (*same)
      return std::unexpected(AppError::config("account credential purge left a secret file behind"));
  }
  return {};
}

PurgeStatus verify_listed_secret_files_gone(const std::vector<SecretFileId>& files) {
  return verify_listed_secret_files_gone_in(secret_purge_detail::process_folders(), files);
}

PurgeStatus verify_account_secrets_purged_in(const SecretFolders& folders) {
  for (const fs::path& folder : secret_purge_detail::examined_folders(folders)) {
    auto listing = secret_purge_detail::list_dir(folder);
    if (!listing) return std::unexpected(std::move(listing.error()));
    for (const secret_purge_detail::Entry& entry : listing->entries) {
      bool leftover = entry.type == fs::file_type::regular && secret_purge_detail::is_flat_secret_name(entry.name);
      if (entry.name == kSecretsDir) {
        if (entry.type != fs::file_type::directory) {
          leftover = true;
        } else {
          auto remains = namespaced_secret_remains(entry.path);
          if (!remains) return std::unexpected(std::move(remains.error()));
          leftover = *remains;
        }
      }
      if (leftover)
        return std::unexpected(
            AppError::config("account credential purge left a secret file behind"));
    }
  }
  return {};
}

PurgeStatus verify_account_secrets_purged() {
  return verify_account_secrets_purged_in(secret_purge_detail::process_folders());
}

void run_secret_namespace_migration(const fs::path& root) {
  const fs::path marker = root / kSecretsDir / kNamespaceMigrationMarker;
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) return;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  auto listing = secret_purge_detail::list_dir(root, [](const AppError&) {});
  if (!listing || listing->missing) return;

  const auto log = log::logger(secret_purge_detail::kMigrationLogTarget);
  bool failed = false;
  std::size_t moved = 0;
  for (const secret_purge_detail::Entry& entry : listing->entries) {
    if (entry.type != fs::file_type::regular) continue;
    std::string account;
    if (entry.name == kFlatApiKeyFile) {
      account = kOpenRouterAccount;
    } else if (entry.name.starts_with(kFlatSecretPrefix)) {
      account = entry.name.substr(kFlatSecretPrefix.size());
    } else {
      continue;
    }
    auto target = namespaced_path_in(root, kWorkspaceNamespace, account);
    if (!target) {
      failed = true;
      continue;
    }
    if (::lstat(target->c_str(), &st) == 0) continue;
    (void)ensure_namespaced_dirs(root, *target);
    if (auto renamed = fsutil::rename_durable(entry.path, *target); !renamed) {
      log->warn("secrets: namespace migration could not move {}: {}", entry.name,
                renamed.error().message());
      failed = true;
      continue;
    }
    if (::stat(target->c_str(), &st) == 0 && (st.st_mode & 07777) != 0600)
      (void)::chmod(target->c_str(), 0600);
    ++moved;
  }
  if (failed) return;
  // The mark is written unflushed, and so is the folder it may make: a secret written there
  // later flushes the folder's entry first (ensure_namespaced_dirs).
  (void)ensure_secrets_dir_unflushed(root);
  (void)fsutil::write_marker(marker, timefmt::now_rfc3339() +
                                         " secret-namespaces moved=" + std::to_string(moved) +
                                         "\n");
  if (moved > 0)
    log->info("secrets: moved {} secret file(s) into the workspace namespace", moved);
}

}  // namespace zorv::account
