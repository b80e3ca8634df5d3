#pragma once
// The settings store: reads and writes of "settings.json" in the data root. Every read parses
// the file afresh (nothing is cached beyond a SettingsReuse scope), normalises the record (settings_with) and fills the sync
// token from the secret store; every save moves the sync token into the secret store and writes
// the file, with a timestamped backup, under settings_persistence_lock, merging in the OpenRouter
// key fingerprints that still match the saved keys. The file never holds the sync token or the
// session token.
//
// Results: reads answer the record or an AppError; saves answer std::expected<void, AppError>.
// Nothing here throws, except settings_persistence_lock() on a second acquisition by one thread.
//
// Lock: settings_persistence_lock() is one process-wide, non-re-entrant lock. It orders every
// write of the file and every read-modify-write of the OpenRouter key sources. Functions that
// need it held take its guard, so they cannot be called without it; a thread that asks for the
// lock while holding it gets AppError Config instead of a deadlock. Lock order: this lock, then
// the settings watcher's lock (inside the own-write hook).
//
// Read-change-save cycles: the lock covers one save, not a caller's cycle. Use update_settings,
// which holds the lock from the read to the write, so concurrent cycles never lose an update.
//
// An unusable file: a file that neither parses nor has a parsable backup is copied to the
// quarantine by the loader (fsutil); the tolerant read then answers the defaults, the strict read
// an error, and every save refuses to replace the file ("... is present but could not be read").
//
// Threads: everything may be called from any thread and blocks it on file input and output.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "types/settings.hpp"

namespace zorv::workspace {

using Status = std::expected<void, AppError>;

inline constexpr std::string_view kSettingsFileName = "settings.json";
// The scope name of the personal OpenRouter key in `provider_key_sources`.
inline constexpr std::string_view kPersonalScope = "personal";

// data_root() / "settings.json".
std::filesystem::path settings_file_path();

// ---------------------------------------------------------------------------------------------
// The persistence lock

// Proof that the calling thread holds the settings persistence lock. Neither copied nor moved:
// it lives in the scope that took the lock and releases it there, also on an exception.
class [[nodiscard]] SettingsLockGuard {
 public:
  SettingsLockGuard(const SettingsLockGuard&) = delete;
  SettingsLockGuard& operator=(const SettingsLockGuard&) = delete;
  ~SettingsLockGuard();

 private:
  friend SettingsLockGuard settings_persistence_lock();
  SettingsLockGuard();
};

// Takes the lock, waiting for another holder. A thread that already holds it gets AppError
// Config ("settings persistence lock is already held by this thread").
SettingsLockGuard settings_persistence_lock();

// ---------------------------------------------------------------------------------------------
// Reads

// Reads the settings file: a value, none when there is nothing to read, or the error.
using SettingsLoader = std::function<std::expected<std::optional<types::Settings>, AppError>(
    const std::filesystem::path&)>;

// The normalised read: the loader's record (defaults when none), with the server address keys
// reconciled, the sync token filled from the secret store when the record has none, the
// built-in MCP server rows ensured, the legacy server ids renamed and the disabled-tool entries
// of the always-on servers dropped. Writes nothing itself.
[[nodiscard]] std::expected<types::Settings, AppError> settings_with(const SettingsLoader& loader);
// settings_with, tried again after 25 ms (at most three attempts) while it fails with an Io
// error other than not found, permission denied, invalid input or invalid data.
[[nodiscard]] std::expected<types::Settings, AppError> settings_with_retries(
    const SettingsLoader& loader);

// While one is open on a thread, the reads of that thread (get_settings, get_settings_retrying
// and what reads through them) answer the first strict read that succeeded under it, so that one
// short step which asks for the settings several times reads the file once (a tolerant read
// under it reads strictly first, and tolerantly only when the strict read fails). A save on the
// thread ends the reuse; update_settings always reads afresh. Scopes nest; not shared between
// threads.
class SettingsReuse {
 public:
  SettingsReuse();
  ~SettingsReuse();
  SettingsReuse(const SettingsReuse&) = delete;
  SettingsReuse& operator=(const SettingsReuse&) = delete;
};

// Tolerant: an unusable file without a parsable backup reads as the defaults.
[[nodiscard]] std::expected<types::Settings, AppError> get_settings();
// Strict: an unusable file without a parsable backup is the Io (invalid data) error
// "<path> is present but could not be read".
[[nodiscard]] std::expected<types::Settings, AppError> get_settings_retrying();
// get_settings once, moving a sync token or a signed-in session still in the file into the
// secret store (adopting the session's user as the account owner) and rewriting the file
// without them; the backups of the file that still hold either token are rewritten without it
// (also when the file itself holds none, which finishes a move cut short). A session without
// any owner is the Config error "legacy account session has no user_id; refusing unowned
// account adoption". Start-up runs it before anything saves the settings.
[[nodiscard]] std::expected<types::Settings, AppError> get_settings_migrating();

// The file as it is on disk, not normalised: none when it does not exist; an error when it
// exists and cannot be used.
[[nodiscard]] std::expected<std::optional<types::Settings>, AppError>
persisted_settings_for_merge();

// ---------------------------------------------------------------------------------------------
// Saves

// Stores a non-blank sync token in the secret store (a blank one deletes it, an absent one
// leaves it), then save_settings_raw. The caller's record is not changed.
[[nodiscard]] Status save_settings(const types::Settings& settings);
// Under the lock: the ownership merge, then write_settings_raw. The secret store is untouched.
[[nodiscard]] Status save_settings_raw(const types::Settings& settings);
// One read-change-save cycle under the lock: the strict read, `change`, then the save of
// save_settings. Nothing is written when the read or the save fails, or when `change` throws
// (the exception propagates). `change` runs with the lock held: it must not save the settings
// nor write or delete OpenRouter keys (each would take the lock again: AppError Config).
[[nodiscard]] Status update_settings(const std::function<void(types::Settings&)>& change);

// Writes the record (tokens as null, pretty-printed) with a timestamped backup and tells the
// settings watcher that the write is the application's own.
[[nodiscard]] Status write_settings_raw(const SettingsLockGuard& held,
                                        const types::Settings& settings);
// The record about to be written, with its local OpenRouter fingerprints replaced by those of
// the file on disk that still match the saved keys. An unusable file, or a saved key that cannot
// be read, is an error (the save is refused).
[[nodiscard]] std::expected<types::Settings, AppError> preserve_openrouter_ownership(
    const SettingsLockGuard& held, const types::Settings& settings);
// Removes the scope's "openrouter" source; an emptied scope map and an emptied
// `provider_key_sources` are removed too.
void remove_openrouter_source(types::Settings& settings, std::string_view scope);

// ---------------------------------------------------------------------------------------------
// Other

// The active organisation under `root`: the settings' non-empty `active_org_id`, else the first
// organisation of "registry.json"; only an id that is a safe path segment. Never fails: an
// unusable file counts as no active organisation.
std::optional<std::string> active_org_in(const std::filesystem::path& root);

// The six built-in tool servers of first_party_mcp::BUILTIN_SERVERS, in table order, each made
// enabled and built-in with its url "builtin://<id>" and display name; a missing one is inserted
// at its table position (at the end of a shorter list). Answers whether anything changed.
bool ensure_builtin_servers(std::vector<types::McpServerConfig>& servers);

// Hook of the settings watcher: receives the bytes of every write of the file, with the lock
// held. Empty by default; set at start-up.
void set_note_own_settings_write(std::function<void(std::string_view bytes)> hook);
// True when the hook is set.
bool note_own_settings_write_installed();

// Installs the settings store in the modules below it that depend on it: the OpenRouter key
// source ledger of the secret store and identity's settings access. Called once at start-up
// (and by tests); calling it again is harmless.
void install_settings_services();

}  // namespace zorv::workspace
