/*
 * Stores each secret as one small file and reaches older copies only through reads and deletes.
 * Reads build a checked path, try the namespaced file, then walk the flat files and the keychain
 * until one yields a value. Writes prepare the private folders first, then replace the file
 * atomically and confirm its mode. Changes to an OpenRouter slot also go through the installed
 * ledger, whose lock keeps key file and recorded source in step; inside that lock only helpers
 * that do not take it again are called. The process shares two mutex-guarded globals: the ledger
 * pointer and the list of flushed data roots.
 */
#include "account/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "account/keychain.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"

namespace zorv::account {

namespace {

// The file system calls of the store; OS failures become AppError Io here and nowhere else.
namespace posix {

AppError error(int err) { return AppError::from_errno(err); }
// The stat helpers return 0 or the errno value, so callers can keep the cause. This one follows
// symbolic links.
int stat_path(const fs::path& p, struct stat& st) {
  return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}
// Describes a link itself, not its target. That is why a link standing in for a folder fails the
// S_ISDIR tests below instead of having its target accepted.
int lstat_path(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
}
// Any stat failure counts as absent, a dangling link or a denied lookup included, not just ENOENT.
bool exists(const fs::path& p) {
  struct stat st;
  return stat_path(p, st) == 0;
}
int make_dir(const fs::path& p, mode_t mode) { return ::mkdir(p.c_str(), mode) == 0 ? 0 : errno; }

// Gives the whole content or nothing: an error halfway discards what was read so far, so a cut-off
// secret is never returned. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_all(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; without the retry a present
      // secret would look missing.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    // A read may return fewer bytes than the buffer holds, so only n bytes are appended and the
    // loop runs on until a read returns 0.
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace posix

constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kSecretDirMode = 0700;

// Guards the pointer only. It is released before with_lock runs, so it is not held while waiting
// for the settings lock.
std::mutex g_ledger_mutex;
std::shared_ptr<KeySourceLedger> g_ledger;

// Hands out a shared_ptr copy, so a ledger in use stays alive even if set_key_source_ledger
// replaces it meanwhile.
std::expected<std::shared_ptr<KeySourceLedger>, AppError> ledger() {
  std::lock_guard lock(g_ledger_mutex);
  if (!g_ledger)
    return std::unexpected(AppError::config(
        "OpenRouter key sources are unavailable: the settings store is not installed"));
  return g_ledger;
}

std::string trimmed(std::string_view value) { return std::string(text::trim(value)); }

// The order is a priority: keychain_read stops at the first non-empty password, so the bundle
// identifier's item wins over the legacy one.
std::array<std::string_view, 2> keychain_services() {
  return {fsutil::kBundleIdentifier, kLegacyKeychainService};
}

std::mutex g_flushed_roots_mutex;
std::vector<fs::path> g_flushed_roots;  // data roots whose ".secrets" entry this process flushed

// The lock covers one scan, not the flush that may follow it. Two threads can therefore both flush
// and note the same root, which costs only an extra flush and a longer list.
bool secrets_entry_flushed(const fs::path& root) {
  std::lock_guard lock(g_flushed_roots_mutex);
  for (const fs::path& r : g_flushed_roots)
    if (fsutil::same_path(r, root)) return true;
  return false;
}

void note_secrets_entry_flushed(const fs::path& root) {
  std::lock_guard lock(g_flushed_roots_mutex);
  g_flushed_roots.push_back(root);
}

// Makes `dir` a folder with mode 0700: created so when missing (its entry flushed in the
// parent unless `durable` is false), narrowed when it exists with another mode. Either failure
// is an error.
Status ensure_private_dir(const fs::path& dir, bool durable = true) {
  struct stat st;
  if (posix::lstat_path(dir, st) != 0) {
    // EEXIST means someone else made the entry after the lstat above. That is accepted here, and
    // the second lstat decides whether it really is a folder.
    if (int err = posix::make_dir(dir, kSecretDirMode); err != 0 && err != EEXIST)
      return std::unexpected(posix::error(err));
    // Flushing the parent makes the new entry itself durable; otherwise a crash could lose the
    // folder together with a secret already written into it.
    if (durable) {
      if (auto synced = fsutil::sync_parent_directory(dir); !synced) return synced;
    }
    // Read again because st is still unset on this path, and because the mode given to mkdir is
    // cut by the umask: a umask of 0277 would leave 0500, which the check below turns into 0700.
    if (posix::lstat_path(dir, st) != 0) return std::unexpected(posix::error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(posix::error(ENOTDIR));
  // The mask 07777 keeps the set-id and sticky bits in the comparison. A folder at 0755 or 01700
  // is changed to 0700, while one already at 0700 costs no chmod.
  if ((st.st_mode & 07777) != kSecretDirMode && ::chmod(dir.c_str(), kSecretDirMode) != 0)
    return std::unexpected(posix::error(errno));
  return {};
}

// Narrows what exists of a secret's places to owner-only, creating nothing: ".secrets", the
// namespace folder, the namespaced file and, for the workspace namespace, the flat copy in the
// data root. Best effort: a mode that cannot be changed shows again at the next write.
void narrow_secret_places(const fs::path& root, const fs::path& path, std::string_view ns,
                          std::string_view account) {
  // The type is tested with lstat before the chmod, because chmod follows links: a link, or an
  // entry of the wrong kind, is left alone.
  const auto narrow = [](const fs::path& p, bool dir, mode_t mode) {
    struct stat st;
    if (posix::lstat_path(p, st) != 0) return;
    if ((dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && (st.st_mode & 07777) != mode)
      (void)::chmod(p.c_str(), mode);
  };
  narrow(root / kSecretsDir, true, kSecretDirMode);
  narrow(path.parent_path(), true, kSecretDirMode);
  narrow(path, false, kSecretFileMode);
  if (ns == kWorkspaceNamespace)
    narrow(root / (std::string(kFlatSecretPrefix) + std::string(account)), false, kSecretFileMode);
}

// Creates the missing folders above `path` with mode 0700, outermost first. Folders that exist
// are left as they are.
Status ensure_parent_dirs(const fs::path& path) {
  std::vector<fs::path> missing;
  // Walks upwards until a folder exists. For /d/.secrets/workspace/x with only /d present it
  // collects /d/.secrets/workspace, then /d/.secrets; the loop below goes backwards so that each
  // parent exists before its child. A relative path ends at the empty parent.
  for (fs::path p = path.parent_path(); !p.empty() && !posix::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    // The file system root is its own parent, so without this stop the walk would not end if even
    // the root could not be examined.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!it->has_filename()) continue;
    if (auto made = ensure_private_dir(*it); !made) return made;
  }
  return {};
}

// Removes a file whose metadata can be read; a missing file is success.
Status remove_if_present(const fs::path& path) {
  struct stat st;
  if (posix::lstat_path(path, st) != 0) return {};
  return fsutil::remove_file_durable(path);
}

// The flat file names of an account in the data root and the legacy folder. The personal
// OpenRouter key has two generations of them, and a delete must clear both or the older one
// would be read again.
std::vector<std::string> flat_file_names(std::string_view account) {
  // For "openrouter_api_key" this gives ".secret_openrouter_api_key" and ".api_key"; for
  // "sync_token" it gives ".secret_sync_token" alone.
  std::vector<std::string> names{std::string(kFlatSecretPrefix) + std::string(account)};
  if (account == kOpenRouterAccount) names.emplace_back(kFlatApiKeyFile);
  return names;
}

// Every location of a "workspace" secret except the namespaced file, which the caller removed.
Status delete_fallback_copies(std::string_view account) {
  const auto names = flat_file_names(account);
  const fs::path root = fsutil::data_root();
  for (const auto& name : names) {
    if (auto removed = remove_if_present(root / name); !removed) return removed;
  }
  if (auto legacy = legacy_fallback_dir()) {
    for (const auto& name : names) (void)remove_if_present(*legacy / name);
  }
  // The keychain lies outside the data root, so a process with an isolated root must not delete
  // the items of the normal one.
  if (!fsutil::uses_isolated_data_root()) {
    auto chain = keychain();
    for (auto service : keychain_services()) (void)chain->delete_password(service, account);
  }
  return {};
}

// The namespaced delete comes first because it also checks the account name. A refused name
// returns here, before it is joined into any flat file name.
Status delete_everywhere(std::string_view account) {
  if (auto removed = delete_secret_ns_in(fsutil::data_root(), kWorkspaceNamespace, account);
      !removed)
    return removed;
  return delete_fallback_copies(account);
}

// Deletes an OpenRouter slot's files with its source bookkeeping: a source other than
// "workspace" goes before the files; the source is cleared once more after them.
Status delete_openrouter_slot(std::optional<std::string_view> org_id, std::string_view account) {
  auto book = ledger();
  if (!book) return std::unexpected(std::move(book.error()));
  return (*book)->with_lock([&](KeySourceLedger::Locked& sources) -> Status {
    auto is_workspace = sources.openrouter_source_is_workspace(org_id);
    if (!is_workspace) return std::unexpected(std::move(is_workspace.error()));
    // A source other than "workspace" is cleared first, so a delete that fails halfway leaves no
    // source describing a key that may be gone. A "workspace" source stays, so
    // clear_workspace_openrouter_key still recognises the slot and can be repeated.
    if (!*is_workspace) {
      if (auto cleared = sources.write_openrouter_source(org_id, std::nullopt); !cleared)
        return cleared;
    }
    // Calls the helper that takes no lock; delete_secret would ask for the settings lock again,
    // and that lock is not re-entrant.
    if (auto removed = delete_everywhere(account); !removed) return removed;
    return sources.write_openrouter_source(org_id, std::nullopt);
  });
}

// Writes a namespaced secret, with ".secrets" and the namespace folder at mode 0700.
Status write_namespaced(const fs::path& root, const fs::path& path, std::string_view value) {
  // write_secret_file only creates missing folders and leaves existing ones as they are, so the
  // narrowing of ".secrets" and the namespace folder has to happen here.
  if (auto made = ensure_namespaced_dirs(root, path); !made) return made;
  return write_secret_file(path, value);
}

// The view borrows from s, so the optional passed in must outlive every use of the result.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

void set_key_source_ledger(std::shared_ptr<KeySourceLedger> ledger) {
  std::lock_guard lock(g_ledger_mutex);
  g_ledger = std::move(ledger);
}

// The outer optional says whether this is a slot, the inner one which scope. "openrouter_api_key"
// gives an engaged outer with an empty inner, "openrouter_api_key__acme" gives "acme", and
// "sync_token" or the bare prefix without an id gives nullopt. Test the outer one before reading
// the inner.
std::optional<std::optional<std::string>> openrouter_slot_scope(std::string_view account) {
  if (account == kOpenRouterAccount) return std::optional<std::string>{};
  if (account.starts_with(kOpenRouterOrgAccountPrefix) &&
      account.size() > kOpenRouterOrgAccountPrefix.size())
    return std::optional<std::string>(account.substr(kOpenRouterOrgAccountPrefix.size()));
  return std::nullopt;
}

// The inverse of openrouter_slot_scope for a non-empty id: "acme" becomes
// "openrouter_api_key__acme".
std::string openrouter_account(std::optional<std::string_view> org_id) {
  if (!org_id) return std::string(kOpenRouterAccount);
  return std::string(kOpenRouterOrgAccountPrefix) + std::string(*org_id);
}

// ---------------------------------------------------------------------------------------------
// Locations

std::expected<fs::path, AppError> namespaced_path_in(const fs::path& root, std::string_view ns,
                                                     std::string_view account) {
  std::string folder;
  std::size_t start = 0;
  while (true) {
    // For "mcp:abc" the first colon is at 3, so the part is "mcp" and start becomes 4; no further
    // colon is found, the part is "abc", and the folder ends as "mcp~abc". Each part is checked
    // before it is appended, so an empty part, as in "a::b", also goes through the check.
    const std::size_t colon = ns.find(':', start);
    std::string_view part =
        ns.substr(start, colon == std::string_view::npos ? ns.npos : colon - start);
    if (auto ok = fsutil::safe_segment(part); !ok) return std::unexpected(std::move(ok.error()));
    if (!folder.empty()) folder += '~';
    folder += part;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (auto ok = fsutil::safe_segment(account); !ok) return std::unexpected(std::move(ok.error()));
  return root / kSecretsDir / folder / account;
}

std::optional<fs::path> legacy_fallback_dir() {
  if (fsutil::uses_isolated_data_root()) return std::nullopt;
  fs::path config;
  // An unset, empty or relative XDG_CONFIG_HOME is passed over in favour of HOME: with "conf" and
  // a HOME of /home/u, the base is /home/u/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / kLegacyFolderName;
}

// Every kind of failure gives the same nullopt, which the readers below take as the signal to try
// the next location.
std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = posix::read_all(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string value = trimmed(*bytes);
  if (value.empty()) return std::nullopt;
  // Reached only for a file that holds a usable value, so a blank or non-UTF-8 file keeps its
  // mode. The stat follows links, as the open did.
  struct stat st;
  if (posix::stat_path(path, st) == 0 && (st.st_mode & 07777) != kSecretFileMode)
    (void)::chmod(path.c_str(), kSecretFileMode);
  return value;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::expected<std::optional<std::string>, AppError> get_secret_ns_in(const fs::path& root,
                                                                     std::string_view ns,
                                                                     std::string_view account) {
  auto path = namespaced_path_in(root, ns, account);
  if (!path) return std::unexpected(std::move(path.error()));
  narrow_secret_places(root, *path, ns, account);
  // A blank or unreadable namespaced file counts as absent too, so for "workspace" the search goes
  // on and an older copy can still answer.
  if (auto value = read_file(*path)) return value;
  // An engaged result holding an empty optional means "not found", as distinct from the error for
  // a refused name.
  if (ns != kWorkspaceNamespace) return std::optional<std::string>{};

  const std::string flat = std::string(kFlatSecretPrefix) + std::string(account);
  // The fall-backs are looked up in the process's data root, whichever root the caller passed.
  if (auto value = read_file(fsutil::data_root() / flat)) return value;
  if (auto legacy = legacy_fallback_dir()) {
    if (auto value = read_file(*legacy / flat)) return value;
  }
  return keychain_read(account);
}

std::expected<std::optional<std::string>, AppError> get_secret(std::string_view account) {
  return get_secret_ns_in(fsutil::data_root(), kWorkspaceNamespace, account);
}

// The flat name read here is ".api_key", whereas get_secret on the same account looks for
// ".secret_openrouter_api_key". This path also skips the narrowing of the folders; only a file
// that yields a value has its mode corrected, by read_file.
std::expected<std::optional<std::string>, AppError> get_api_key() {
  const fs::path root = fsutil::data_root();
  auto path = namespaced_path_in(root, kWorkspaceNamespace, kOpenRouterAccount);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto value = read_file(*path)) return value;
  if (auto value = read_file(root / kFlatApiKeyFile)) return value;
  if (auto legacy = legacy_fallback_dir()) {
    if (auto value = read_file(*legacy / kFlatApiKeyFile)) return value;
  }
  return keychain_read(kOpenRouterAccount);
}

std::expected<std::optional<std::string>, AppError> saved_openrouter_key(
    std::optional<std::string_view> org_id) {
  if (!org_id) return get_api_key();
  return get_secret(openrouter_account(org_id));
}

std::optional<std::string> keychain_read(std::string_view account) {
  if (fsutil::uses_isolated_data_root()) return std::nullopt;
  auto chain = keychain();
  for (auto service : keychain_services()) {
    auto password = chain->read_password(service, account);
    // Three layers are tested in turn: the call succeeded, an item exists, and its password is not
    // empty. A failed lookup therefore moves on to the next service instead of ending the search.
    if (password && *password && !(*password)->empty()) return std::move(**password);
  }
  return std::nullopt;
}

// Unlike keychain_read, this passes a keychain failure on to the caller.
std::expected<std::optional<std::string>, AppError> KeychainEntry::read_password() const {
  return keychain()->read_password(service, account);
}

std::expected<bool, AppError> KeychainEntry::delete_credential() const {
  return keychain()->delete_password(service, account);
}

// Only copies the two names into a handle; the keychain is not opened until one of the handle's
// methods is called.
std::expected<std::optional<KeychainEntry>, AppError> profile_keyring_entry(
    std::string_view service, std::string_view account) {
  if (fsutil::uses_isolated_data_root()) return std::optional<KeychainEntry>{};
  return std::optional<KeychainEntry>(KeychainEntry{std::string(service), std::string(account)});
}

// ---------------------------------------------------------------------------------------------
// Writing

Status ensure_namespaced_dirs(const fs::path& root, const fs::path& path) {
  const fs::path secrets = root / kSecretsDir;
  struct stat st;
  // Must be recorded before ensure_parent_dirs, which creates ".secrets" itself when it is
  // missing.
  const bool secrets_existed = posix::lstat_path(secrets, st) == 0;
  if (auto made = ensure_parent_dirs(path); !made) return made;
  if (auto made = ensure_private_dir(secrets); !made) return made;
  // A ".secrets" found in place may have been made without a flush (ensure_secrets_dir_unflushed):
  // its entry in the data root is flushed once per process and root before a secret relies on it.
  if (!secrets_existed) {
    note_secrets_entry_flushed(root);  // made just now, its entry flushed
  } else if (!secrets_entry_flushed(root)) {
    if (auto synced = fsutil::sync_parent_directory(secrets); !synced) return synced;
    // Noted only after the flush succeeded, so a failed one is tried again at the next write.
    note_secrets_entry_flushed(root);
  }
  // The folder was created above if it was missing, so for an existing one this call is what
  // narrows the mode.
  return ensure_private_dir(path.parent_path());
}

Status ensure_secrets_dir_unflushed(const fs::path& root) {
  return ensure_private_dir(root / kSecretsDir, false);
}

Status write_secret_file(const fs::path& path, std::string_view value) {
  if (auto made = ensure_parent_dirs(path); !made) return made;
  // write_atomic creates its temporary file with mode 0600, so the value is never readable by
  // others, not even between the write and the rename.
  if (auto written = fsutil::write_atomic(path, trimmed(value)); !written) return written;
  struct stat st;
  if (posix::stat_path(path, st) != 0) return std::unexpected(posix::error(errno));
  if ((st.st_mode & 07777) != kSecretFileMode && ::chmod(path.c_str(), kSecretFileMode) != 0)
    return std::unexpected(posix::error(errno));
  return {};
}

Status set_secret_ns_in(const fs::path& root, std::string_view ns, std::string_view account,
                        std::string_view value) {
  // The path is built before the ledger is asked for, so a refused name fails without touching the
  // lock or the recorded source.
  auto path = namespaced_path_in(root, ns, account);
  if (!path) return std::unexpected(std::move(path.error()));
  auto write = [&] { return write_namespaced(root, *path, value); };

  auto scope = openrouter_slot_scope(account);
  // Only a "workspace" slot in the real data root has a recorded source. Other accounts,
  // namespaces and roots are written directly and work without a ledger.
  if (!scope || ns != kWorkspaceNamespace || !fsutil::same_path(root, fsutil::data_root()))
    return write();
  auto book = ledger();
  if (!book) return std::unexpected(std::move(book.error()));
  return (*book)->with_lock([&](KeySourceLedger::Locked& sources) -> Status {
    // Cleared before the write so that a new key never sits under the old key's source. If the
    // write then fails, the old key remains with no source recorded.
    if (auto cleared = sources.write_openrouter_source(as_view(*scope), std::nullopt); !cleared)
      return cleared;
    return write();
  });
}

Status set_secret(std::string_view account, std::string_view value) {
  return set_secret_ns_in(fsutil::data_root(), kWorkspaceNamespace, account, value);
}

Status set_api_key(std::string_view value) { return set_secret(kOpenRouterAccount, value); }

Status set_local_openrouter_key(std::optional<std::string_view> org_id, std::string_view key) {
  // Trimmed up front, so a blank key is refused before anything changes, and the file and the
  // fingerprint are made from the same text.
  const std::string value = trimmed(key);
  if (value.empty()) return std::unexpected(AppError::config("Save a non-empty OpenRouter key."));
  const fs::path root = fsutil::data_root();
  auto path = namespaced_path_in(root, kWorkspaceNamespace, openrouter_account(org_id));
  if (!path) return std::unexpected(std::move(path.error()));
  auto book = ledger();
  if (!book) return std::unexpected(std::move(book.error()));
  return (*book)->with_lock([&](KeySourceLedger::Locked& sources) -> Status {
    if (auto cleared = sources.write_openrouter_source(org_id, std::nullopt); !cleared)
      return cleared;
    if (auto written = write_namespaced(root, *path, value); !written) return written;
    // Recorded last: had the write failed, a fingerprint would describe a key that was not saved.
    // The source is cleared beforehand, so a failure in between leaves none rather than a wrong
    // one.
    return sources.write_openrouter_source(org_id, local_openrouter_source(org_id, value));
  });
}

// ---------------------------------------------------------------------------------------------
// Deleting

Status delete_secret_ns_in(const fs::path& root, std::string_view ns, std::string_view account) {
  auto path = namespaced_path_in(root, ns, account);
  if (!path) return std::unexpected(std::move(path.error()));
  narrow_secret_places(root, *path, ns, account);
  return remove_if_present(*path);
}

// Takes no lock and leaves the recorded source as it is; delete_secret is the variant that keeps
// the two together.
Status delete_secret_files(std::string_view account) { return delete_everywhere(account); }

Status delete_api_key_files() { return delete_everywhere(kOpenRouterAccount); }

Status delete_secret(std::string_view account) {
  auto scope = openrouter_slot_scope(account);
  if (!scope) return delete_secret_files(account);
  // Checked before the lock so that an unsafe organisation id changes nothing.
  if (auto path = namespaced_path_in(fsutil::data_root(), kWorkspaceNamespace, account); !path)
    return std::unexpected(std::move(path.error()));
  return delete_openrouter_slot(as_view(*scope), account);
}

Status delete_api_key() { return delete_openrouter_slot(std::nullopt, kOpenRouterAccount); }

Status clear_workspace_openrouter_key(std::optional<std::string_view> org_id) {
  const std::string account = openrouter_account(org_id);
  if (auto path = namespaced_path_in(fsutil::data_root(), kWorkspaceNamespace, account); !path)
    return std::unexpected(std::move(path.error()));
  auto book = ledger();
  if (!book) return std::unexpected(std::move(book.error()));
  return (*book)->with_lock([&](KeySourceLedger::Locked& sources) -> Status {
    auto is_workspace = sources.openrouter_source_is_workspace(org_id);
    if (!is_workspace) return std::unexpected(std::move(is_workspace.error()));
    // Another source means the key is not the workspace's to remove, so nothing is touched and the
    // call still succeeds.
    if (!*is_workspace) return {};
    if (auto removed = delete_everywhere(account); !removed) return removed;
    // Comes after the files: if a delete fails, the source still reads "workspace" and a repeated
    // call tries again.
    return sources.write_openrouter_source(org_id, std::nullopt);
  });
}

// ---------------------------------------------------------------------------------------------
// Key ownership

std::string local_openrouter_source(std::optional<std::string_view> org_id, std::string_view key) {
  // JSON quoting keeps the three parts apart, and null differs from an empty string. With no owner
  // known, the key "k1" gives [null,null,"k1"] for the personal scope and [null,"acme","k1"] for
  // the organisation "acme".
  nlohmann::json parts = nlohmann::json::array();
  if (auto owner = identity::local_account_owner_in(fsutil::data_root())) {
    parts.push_back(*owner);
  } else {
    parts.push_back(nullptr);
  }
  if (org_id) {
    parts.push_back(std::string(*org_id));
  } else {
    parts.push_back(nullptr);
  }
  parts.push_back(trimmed(key));
  // The indent of -1 gives the compact form, and the replace handler substitutes invalid UTF-8
  // where the default would throw. Recorded sources are compared with this exact text's hash, so a
  // change to its order or spacing would make existing ones stop matching.
  const std::string compact = parts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(kLocalSourcePrefix) + hash::sha256_hex(compact);
}

bool is_local_openrouter_source(std::string_view source, std::optional<std::string_view> org_id,
                                std::string_view key) {
  // A blank key would still hash to a well-formed fingerprint, so it has to be refused before the
  // comparison.
  if (text::trim(key).empty()) return false;
  // The fingerprint is computed afresh with the current account owner, so a source recorded under
  // a different owner does not match even for the same key.
  return source == local_openrouter_source(org_id, key);
}

}  // namespace zorv::account
