/*
 * Reads, normalises and saves the settings file under the data root. A read passes through a
 * loader and then a common step that settles the server address, looks up the sync token in the
 * secret store and repairs built-in server rows; passing I/O failures are retried. A save puts the
 * token in the secret store first, then, under one process-wide lock, merges key sources
 * re-checked from the file and writes with a backup. That lock is not re-entrant, so code holding
 * it must use the functions that take the guard. A thread may also remember one strict read while
 * a reuse scope is open.
 */
#include "workspace/settings_store.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "first_party_mcp/tables.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "types/registry.hpp"
#include "workspace/openrouter_ownership.hpp"

namespace zorv::workspace {

namespace {

namespace fs = std::filesystem;
using types::McpServerConfig;
using types::Settings;

constexpr std::string_view kSyncTokenAccount = "sync_token";
constexpr std::string_view kSessionAccount = "zorv_session";
constexpr auto kRetryPause = std::chrono::milliseconds(25);
// Counts the first try, so a read pauses at most twice, 50 ms in all.
constexpr int kReadAttempts = 3;

struct ServerRowName {
  std::string_view id;
  std::string_view name;
};

// Rows the settings read keeps on its own, appended after the others.
constexpr std::array<ServerRowName, 2> kStoreServers = {
    {{"zorv-shop", "Zorv Shop"}, {"zorv-social", "Zorv Social"}}};
// Older ids of those two rows.
constexpr std::array<std::pair<std::string_view, ServerRowName>, 2> kRenamedServers = {
    {{"fastmoss", kStoreServers[0]}, {"monid", kStoreServers[1]}}};
// Servers whose tools cannot be switched off.
constexpr std::array<std::string_view, 3> kAlwaysOnServers = {"zorv-design", "zorv-canvas",
                                                              "zorv-media"};

std::mutex g_lock;
// Mirrors the mutex per thread, so that locking twice or writing without the lock can be detected
// and thrown as an error.
thread_local bool t_holds_lock = false;

std::mutex g_hook_mutex;
// Shared ownership lets a writer copy the pointer under the mutex and run the hook after releasing
// it, even if another hook is installed meanwhile.
std::shared_ptr<const std::function<void(std::string_view)>> g_own_write_hook;

std::string builtin_url(std::string_view id) { return "builtin://" + std::string(id); }

McpServerConfig builtin_row(const ServerRowName& server) {
  McpServerConfig row;
  row.id = server.id;
  row.name = server.name;
  row.url = builtin_url(server.id);
  row.enabled = true;
  row.builtin = true;
  return row;
}

// The pointer goes into the vector, so it must not be used after a row is inserted.
McpServerConfig* find_row(std::vector<McpServerConfig>& rows, std::string_view id) {
  for (auto& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::expected<Settings, AppError> parse_settings(std::string_view bytes) {
  auto parsed = types::settings_from_text(bytes);
  if (!parsed) return std::unexpected(parsed.error().to_app_error());
  return std::move(*parsed);
}

std::expected<types::Registry, AppError> parse_registry(std::string_view bytes) {
  auto parsed = json::from_text<types::Registry>(bytes);
  if (!parsed) return std::unexpected(parsed.error().to_app_error());
  return std::move(*parsed);
}

std::expected<std::optional<Settings>, AppError> load_tolerant(const fs::path& path) {
  return fsutil::load_or_recover(path, parse_settings);
}

// Used where a result is remembered or feeds a save: a file refused here is an error, so recovered
// content does not silently replace what the file holds.
std::expected<std::optional<Settings>, AppError> load_strict(const fs::path& path) {
  return fsutil::load_present_or_err(path, parse_settings);
}

// Failures worth another attempt: transient I/O, not a missing, forbidden or broken file.
bool worth_retrying(const AppError& error) {
  auto kind = error.io_kind();
  // An error that carries no I/O kind is final too.
  if (!kind) return false;
  switch (*kind) {
    case IoKind::NotFound:
    case IoKind::PermissionDenied:
    case IoKind::InvalidInput:
    case IoKind::InvalidData:
      return false;
    default:
      return true;
  }
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void require_held() {
  // A guard reference alone does not show which thread took the lock; the thread's own flag does.
  if (!t_holds_lock) throw AppError::config("settings persistence lock is not held by this thread");
}

// The reuse scopes of this thread: how many are open, and the strict read made under them.
struct ReuseState {
  // Scopes may nest; the remembered read lasts until the outermost one closes.
  int depth = 0;
  std::optional<Settings> read;
};
thread_local ReuseState t_reuse;

// A save of this thread ends what its open scope remembers.
void forget_reused_read() { t_reuse.read.reset(); }

// The sync token step of a save; runs before the file is written.
Status store_sync_token(const Settings& settings) {
  forget_reused_read();
  // An absent token means no change and leaves the stored secret alone, unlike a blank one, which
  // deletes it.
  if (!settings.sync_token) return {};
  std::string_view token = text::trim(*settings.sync_token);
  if (!token.empty())
    return account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                     kSyncTokenAccount, token);
  // A blank token means "forget it"; a failure to delete does not stop the save.
  (void)account::delete_secret_files(kSyncTokenAccount);
  return {};
}

Status save_locked(const SettingsLockGuard& held, const Settings& settings) {
  // The merge reads the file that the next step replaces, so it has to come first.
  auto merged = preserve_openrouter_ownership(held, settings);
  if (!merged) return std::unexpected(std::move(merged.error()));
  return write_settings_raw(held, *merged);
}

identity::UserSettings user_fields(const Settings& s) {
  // Filled by position, so the order here must follow the fields of UserSettings.
  return identity::UserSettings{s.user_id,       s.user_name,   s.user_first_name,
                                s.role_or_title, s.user_avatar, s.user_avatar_orb};
}

}  // namespace

fs::path settings_file_path() { return fsutil::data_root() / kSettingsFileName; }

// ---------------------------------------------------------------------------------------------
// The persistence lock

SettingsLockGuard::SettingsLockGuard() {
  // Locking a std::mutex again on the same thread is undefined behaviour, so this case throws
  // before reaching it.
  if (t_holds_lock)
    throw AppError::config("settings persistence lock is already held by this thread");
  g_lock.lock();
  t_holds_lock = true;
}

SettingsLockGuard::~SettingsLockGuard() {
  t_holds_lock = false;
  g_lock.unlock();
}

// The guard is built directly in the caller's variable, so the lock is taken once and released
// when that variable goes out of scope.
SettingsLockGuard settings_persistence_lock() { return SettingsLockGuard(); }

// ---------------------------------------------------------------------------------------------
// Reads

bool ensure_builtin_servers(std::vector<McpServerConfig>& servers) {
  bool changed = false;
  const auto& table = first_party_mcp::BUILTIN_SERVERS;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ServerRowName server{table[i].id, table[i].name};
    if (McpServerConfig* row = find_row(servers, server.id)) {
      const std::string url = builtin_url(server.id);
      // A row that already matches is skipped and does not count as a change. For the others only
      // these four fields are reset; the rest of the row is kept.
      if (row->builtin && row->enabled && row->url == url && row->name == server.name) continue;
      row->enabled = true;
      row->builtin = true;
      row->url = url;
      row->name = server.name;
    } else {
      // The row goes to its table index, capped at the end of the list: with one row present,
      // index 3 is inserted at position 1. Starting from an empty list, the rows come out in table
      // order.
      const auto at = servers.begin() + static_cast<std::ptrdiff_t>(std::min(i, servers.size()));
      servers.insert(at, builtin_row(server));
    }
    changed = true;
  }
  return changed;
}

std::expected<Settings, AppError> settings_with(const SettingsLoader& loader) {
  auto loaded = loader(settings_file_path());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // No file is not an error; normalisation then starts from default settings.
  Settings s = *loaded ? std::move(**loaded) : Settings{};

  const bool primary_blank = !s.zorv_server_url || text::trim(*s.zorv_server_url).empty();
  // A blank primary address is filled from the sync address, trimmed and without trailing slashes:
  // " host// " becomes "host". An address made only of slashes fills nothing.
  if (primary_blank && s.sync_server_url) {
    std::string_view url = text::trim(*s.sync_server_url);
    while (url.ends_with('/')) url.remove_suffix(1);
    if (!url.empty()) s.zorv_server_url = std::string(url);
  }
  // After this both fields agree, and a primary address that was set wins over a different sync
  // address.
  s.sync_server_url = s.zorv_server_url;

  // The secret store is asked only when the file gave no token, so a token still in the file takes
  // precedence.
  if (!s.sync_token || s.sync_token->empty()) {
    // A secret store that cannot answer leaves the token as loaded.
    auto stored = account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                            kSyncTokenAccount);
    if (stored && *stored) s.sync_token = std::move(**stored);
  }

  ensure_builtin_servers(s.mcp_servers);
  for (auto id : kAlwaysOnServers) s.mcp_disabled_tools.erase(std::string(id));

  // Renaming must come before the next loop, which would otherwise miss the row under its older id
  // and append a second one.
  for (auto& row : s.mcp_servers) {
    for (const auto& [old_id, server] : kRenamedServers) {
      if (row.id != old_id) continue;
      row.id = server.id;
      row.name = server.name;
      row.url = builtin_url(server.id);
      row.enabled = true;
      break;
    }
  }
  for (const ServerRowName& server : kStoreServers) {
    if (McpServerConfig* row = find_row(s.mcp_servers, server.id)) {
      if (row->enabled && row->name == server.name) continue;
      row->enabled = true;
      row->name = server.name;
      row->url = builtin_url(server.id);
    } else {
      s.mcp_servers.push_back(builtin_row(server));
    }
  }
  return s;
}

std::expected<Settings, AppError> settings_with_retries(const SettingsLoader& loader) {
  // The first try is made here and the loop adds the repeats. When they run out, the last error is
  // returned.
  auto result = settings_with(loader);
  for (int attempt = 1; attempt < kReadAttempts; ++attempt) {
    if (result || !worth_retrying(result.error())) break;
    clock().sleep_for(kRetryPause);
    result = settings_with(loader);
  }
  return result;
}

// The state is thread-local, so a scope must be closed on the thread that opened it.
SettingsReuse::SettingsReuse() { ++t_reuse.depth; }

SettingsReuse::~SettingsReuse() {
  if (--t_reuse.depth == 0) t_reuse.read.reset();
}

std::expected<Settings, AppError> get_settings() {
  // A strict read that succeeded is what the tolerant read gives too: under a scope it is tried
  // first, so that the reads after it reuse it, and only a file it refuses is read tolerantly.
  if (t_reuse.depth > 0) {
    // Returns a copy, so a caller may change its settings without touching the remembered ones.
    if (t_reuse.read) return *t_reuse.read;
    if (auto read = get_settings_retrying()) return read;
  }
  return settings_with_retries(load_tolerant);
}

std::expected<Settings, AppError> get_settings_retrying() {
  if (t_reuse.depth > 0 && t_reuse.read) return *t_reuse.read;
  auto read = settings_with_retries(load_strict);
  // Only a success is remembered; after a failure the next call goes to the file again.
  if (t_reuse.depth > 0 && read) t_reuse.read = *read;
  return read;
}

namespace {

// Saves keep the file's previous bytes as a backup, so a token that an older version kept in the
// file stays in the clear there after it moved to the secret store: every backup that holds one
// is rewritten with both tokens null. A backup that is not a JSON object is left as it is (no
// restore reads it). Under the persistence lock, as saves make and prune backups.
Status scrub_settings_backups() {
  // Takes the lock itself, so it must be called without it; a thread already holding it gets an
  // exception.
  auto held = settings_persistence_lock();
  for (const fs::path& backup : fsutil::newest_backups(settings_file_path())) {
    auto bytes = fsutil::read_file_bytes(backup);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // With exceptions switched off, bad JSON comes back as a discarded value. The ordered type
    // keeps the keys of a rewritten backup in their order.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    bool scrubbed = false;
    // The secret's account name is also the key of the token in the settings file.
    for (const std::string_view key : {kSyncTokenAccount, std::string_view("sync_session_token")}) {
      const auto it = doc.find(key);
      // A token already null needs no work, so running this again rewrites nothing.
      if (it == doc.end() || it->is_null()) continue;
      *it = nullptr;
      scrubbed = true;
    }
    if (!scrubbed) continue;
    if (auto rewritten = fsutil::write_atomic(backup, doc.dump(2)); !rewritten) return rewritten;
  }
  return {};
}

}  // namespace

std::expected<Settings, AppError> get_settings_migrating() {
  // Secrets are stored first, the file is then rewritten without them, and the backups are cleaned
  // last. A failure before the rewrite leaves the tokens in the file, so the next call can start
  // over.
  auto raw = load_tolerant(settings_file_path());
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The normalised record of the same read: the file is read once.
  auto normalised = settings_with(
      [&raw](const fs::path&) -> std::expected<std::optional<Settings>, AppError> { return *raw; });
  if (!normalised) return std::unexpected(std::move(normalised.error()));

  // Taken from the raw record: the normalised one may carry a token from the secret store, which
  // would not tell whether the file still holds one.
  std::optional<std::string> token, session, user;
  if (*raw) {
    token = trimmed_non_empty((*raw)->sync_token);
    session = trimmed_non_empty((*raw)->sync_session_token);
    user = trimmed_non_empty((*raw)->user_id);
  }
  const fs::path root = fsutil::data_root();

  if (token) {
    if (auto stored = account::set_secret_ns_in(root, account::kWorkspaceNamespace,
                                                kSyncTokenAccount, *token);
        !stored)
      return std::unexpected(std::move(stored.error()));
    normalised->sync_token = token;
  }
  if (!session && !token) {
    // A move that stopped before its scrub is finished by the next migrating read.
    if (auto scrubbed = scrub_settings_backups(); !scrubbed)
      return std::unexpected(std::move(scrubbed.error()));
    return normalised;
  }

  if (session) {
    std::string owner;
    // The file's user id takes precedence over the stored owner marker, and the marker serves when
    // the file has none. With neither, adoption is refused; with only a user id, that id also
    // becomes the marker.
    if (auto marker = identity::local_account_owner_in(root)) {
      owner = user ? *user : *marker;
    } else if (!user) {
      return std::unexpected(AppError::config(
          "legacy account session has no user_id; refusing unowned account adoption"));
    } else {
      if (auto set = identity::set_local_account_owner(*user); !set)
        return std::unexpected(std::move(set.error()));
      owner = *user;
    }

    auto existing = account::get_secret_ns_in(root, account::kWorkspaceNamespace, kSessionAccount);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // A session already in the secret store is kept and the one from the file is not adopted over
    // it.
    if (!*existing) {
      nlohmann::ordered_json adopted = {{"token", *session}, {"user_id", owner}};
      if (auto stored = account::set_secret(kSessionAccount, adopted.dump()); !stored)
        return std::unexpected(std::move(stored.error()));
    }
  }

  // The raw save skips the token step, which was done above. Only the saved record is stripped of
  // secrets; the caller gets the normalised one.
  if (auto saved = save_settings_raw(types::without_secrets(*normalised)); !saved)
    return std::unexpected(std::move(saved.error()));
  // Has to follow the save, which itself backs up the previous file together with its tokens.
  if (auto scrubbed = scrub_settings_backups(); !scrubbed)
    return std::unexpected(std::move(scrubbed.error()));
  return normalised;
}

std::expected<std::optional<Settings>, AppError> persisted_settings_for_merge() {
  return load_strict(settings_file_path());
}

// ---------------------------------------------------------------------------------------------
// Saves

Status save_settings(const Settings& settings) {
  // If the secret store refuses the token, the save ends here with the settings file untouched.
  if (auto stored = store_sync_token(settings); !stored) return stored;
  return save_settings_raw(settings);
}

Status save_settings_raw(const Settings& settings) {
  auto held = settings_persistence_lock();
  return save_locked(held, settings);
}

Status update_settings(const std::function<void(Settings&)>& change) {
  // Held from the read to the write, so that no other save in this process falls between them and
  // gets lost.
  auto held = settings_persistence_lock();
  // Read afresh under the lock, never a remembered read: the cycle must not lose a save made
  // since.
  auto current = settings_with_retries(load_strict);
  if (!current) return std::unexpected(std::move(current.error()));
  // Runs under the lock, so the callback must not call a function that takes it, such as
  // save_settings; that would throw.
  change(*current);
  if (auto stored = store_sync_token(*current); !stored) return stored;
  return save_locked(held, *current);
}

Status write_settings_raw(const SettingsLockGuard& held, const Settings& settings) {
  require_held();
  // Needed here as well, because save_settings_raw gets here without the token step that also
  // forgets the read.
  forget_reused_read();
  const std::string bytes = types::settings_file_text(settings);
  if (auto saved = fsutil::save_with_backup(settings_file_path(), bytes); !saved) return saved;
  std::shared_ptr<const std::function<void(std::string_view)>> hook;
  {
    // Only the pointer is copied under this mutex, so the hook may itself install another hook
    // without deadlock.
    std::lock_guard lock(g_hook_mutex);
    hook = g_own_write_hook;
  }
  // Reached only after a successful write. The persistence lock is still held, so a hook that
  // tries to save on this thread gets an exception.
  if (hook && *hook) (*hook)(bytes);
  return {};
}

std::expected<Settings, AppError> preserve_openrouter_ownership(const SettingsLockGuard& held,
                                                                const Settings& settings) {
  require_held();
  Settings copy = settings;
  // Local fingerprints are never taken from the caller: only the file's, re-checked, survive.
  if (copy.provider_key_sources) {
    // Collected first and removed afterwards, because the removal erases from the map being walked
    // and may reset it altogether.
    std::vector<std::string> local_scopes;
    for (const auto& [scope, providers] : *copy.provider_key_sources) {
      auto source = providers.find(kOpenRouterProvider);
      if (source != providers.end() && source->second.starts_with(account::kLocalSourcePrefix))
        local_scopes.push_back(scope);
    }
    for (const auto& scope : local_scopes) remove_openrouter_source(copy, scope);
  }

  auto disk = persisted_settings_for_merge();
  // An unreadable file stops the save, since its key sources could not be carried over.
  if (!disk) return std::unexpected(std::move(disk.error()));
  if (!*disk || !(*disk)->provider_key_sources) return copy;

  for (const auto& [scope, providers] : *(*disk)->provider_key_sources) {
    auto source = providers.find(kOpenRouterProvider);
    if (source == providers.end() || !source->second.starts_with(account::kLocalSourcePrefix))
      continue;
    std::optional<std::string_view> org;
    // The personal scope is passed to the key functions as no organisation.
    if (scope != kPersonalScope) org = scope;
    auto key = account::saved_openrouter_key(org);
    // A key that cannot be read stops the save, while a missing or blank key just drops its
    // source.
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key || text::trim(**key).empty()) continue;
    // The fingerprint is worked out again from the key saved now; if the key has changed since, it
    // differs and the old source is not kept.
    if (account::local_openrouter_source(org, **key) != source->second) continue;
    // The file's entry replaces whatever the caller had for this provider in this scope.
    if (!copy.provider_key_sources) copy.provider_key_sources.emplace();
    (*copy.provider_key_sources)[scope][std::string(kOpenRouterProvider)] = source->second;
  }
  return copy;
}

void remove_openrouter_source(Settings& settings, std::string_view scope) {
  if (!settings.provider_key_sources) return;
  auto& scopes = *settings.provider_key_sources;
  if (auto it = scopes.find(scope); it != scopes.end()) {
    if (auto source = it->second.find(kOpenRouterProvider); source != it->second.end())
      it->second.erase(source);
    // Empty containers are removed from the inside out: if this was the scope's only provider the
    // scope goes, and if that was the only scope the whole field becomes absent.
    if (it->second.empty()) scopes.erase(it);
  }
  if (scopes.empty()) settings.provider_key_sources.reset();
}

// ---------------------------------------------------------------------------------------------
// Other

std::optional<std::string> active_org_in(const fs::path& root) {
  auto settings = fsutil::load_or_recover(root / kSettingsFileName, parse_settings);
  // Settings that cannot be loaded give no organisation; the registry is consulted only when they
  // load without an active id.
  if (!settings) return std::nullopt;
  if (*settings && (*settings)->active_org_id && !(*settings)->active_org_id->empty()) {
    std::string& id = *(*settings)->active_org_id;
    // The id becomes a folder name under home, so an unfit one gives no organisation and does not
    // fall back to the registry.
    if (!fsutil::safe_segment(id)) return std::nullopt;
    return std::move(id);
  }
  auto registry = fsutil::load_or_recover(root / "registry.json", parse_registry);
  if (!registry || !*registry || (*registry)->orgs.empty()) return std::nullopt;
  std::string& first = (*registry)->orgs.front().id;
  if (!fsutil::safe_segment(first)) return std::nullopt;
  return std::move(first);
}

void set_note_own_settings_write(std::function<void(std::string_view bytes)> hook) {
  // An empty function is stored as a null pointer, so that the installed check reports false after
  // a hook is cleared.
  auto next = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook))
                   : nullptr;
  std::lock_guard lock(g_hook_mutex);
  g_own_write_hook = std::move(next);
}

bool note_own_settings_write_installed() {
  std::lock_guard lock(g_hook_mutex);
  return g_own_write_hook != nullptr;
}

void install_settings_services() {
  account::set_key_source_ledger(settings_key_source_ledger());
  identity::set_settings_access(identity::SettingsAccess{
      .read = []() -> std::expected<identity::UserSettings, AppError> {
        auto s = get_settings();
        if (!s) return std::unexpected(std::move(s.error()));
        return user_fields(*s);
      },
      .read_retrying = []() -> std::expected<identity::UserSettings, AppError> {
        auto s = get_settings_retrying();
        if (!s) return std::unexpected(std::move(s.error()));
        return user_fields(*s);
      },
      .assign_user_id = [](const std::string& user_id) -> Status {
        return update_settings([&](Settings& s) {
          // The test runs inside the locked update, so of two threads assigning an id the first
          // wins. The file is written again even when the id stays as it was.
          if (!s.user_id || s.user_id->empty()) s.user_id = user_id;
        });
      },
  });
}

}  // namespace zorv::workspace
