#pragma once
// The secret store: every credential of the system (provider keys, token bundles, the server
// session, the sync token, MCP server secrets) as one file per secret under
// <data root>/.secrets/<namespace>/<account>, the only place ever written. Older copies are read
// as fall-backs, in this order, for the namespace "workspace" only: the flat file
// "<data root>/.secret_<account>", the same file in the legacy folder, then the keychain items of
// the application's bundle identifier and of the former product. Deletes clear every location.
//
// Values are trimmed of white space when written and when read; a blank value reads as absent.
// Secret files are created with mode 0600 inside 0700 folders; a write that cannot establish
// those modes fails. No value ever appears in a log line or an error text.
//
// OpenRouter key slots ("openrouter_api_key" for the personal scope, "openrouter_api_key__<org>"
// for an organisation) change together with their recorded source in the settings file: writes
// and deletes of those slots run under the settings persistence lock through the KeySourceLedger
// that the settings store installs (workspace::install_settings_services); without one they fail
// with a Config error instead of changing a key behind its source's back.
//
// Failure: std::expected with AppError. Reads fail only on an unsafe namespace or account name.
// An OpenRouter slot write or delete by a thread that already holds the settings lock throws
// AppError Config (the lock is not re-entrant) instead of deadlocking.
// Threads: every function may run on any thread; plain files take no lock of their own (the last
// atomic replacement wins).

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::account {

namespace fs = std::filesystem;

using Status = std::expected<void, AppError>;

inline constexpr std::string_view kWorkspaceNamespace = "workspace";
inline constexpr std::string_view kSecretsDir = ".secrets";
inline constexpr std::string_view kFlatSecretPrefix = ".secret_";
inline constexpr std::string_view kFlatApiKeyFile = ".api_key";
inline constexpr std::string_view kLegacyFolderName = "Quillmora";
inline constexpr std::string_view kOpenRouterAccount = "openrouter_api_key";
inline constexpr std::string_view kOpenRouterOrgAccountPrefix = "openrouter_api_key__";
inline constexpr std::string_view kLocalSourcePrefix = "local:v1:";

// ACCOUNT_SECRET_NAMES: the built-in accounts, in this order.
inline constexpr std::array<std::string_view, 18> kAccountSecretNames = {
    "openrouter_api_key", "anthropic_api_key",   "openai_api_key",   "google_api_key",
    "xai_api_key",        "deepseek_api_key",    "moonshot_api_key", "zhipu_api_key",
    "mistral_api_key",    "fireworks_api_key",   "google_ai_tokens", "google_drive_tokens",
    "frameio_tokens",     "zorv_session",        "sync_token",       "comfy_cloud_api_key",
    "runpod_api_key",     "brave_search_api_key"};

// ---------------------------------------------------------------------------------------------
// The settings side of OpenRouter key ownership

// The recorded source of each scope's OpenRouter key lives in the settings file; the settings
// store implements this and installs it at start-up. Scopes are an organisation id, or none for
// the personal scope.
class KeySourceLedger {
 public:
  // The operations available while the lock is held; valid only inside with_lock's body.
  class Locked {
   public:
    // Sets the scope's "openrouter" source, or clears it with none.
    virtual Status write_openrouter_source(std::optional<std::string_view> org_id,
                                           std::optional<std::string_view> source) = 0;
    // True when the scope's recorded source is exactly "workspace".
    virtual std::expected<bool, AppError> openrouter_source_is_workspace(
        std::optional<std::string_view> org_id) = 0;

   protected:
    ~Locked() = default;
  };

  virtual ~KeySourceLedger() = default;
  // Runs `body` while holding the settings persistence lock and answers its result.
  virtual Status with_lock(const std::function<Status(Locked&)>& body) = 0;
};

// Installs the ledger (nullptr removes it). Set once at start-up, before other threads run.
void set_key_source_ledger(std::shared_ptr<KeySourceLedger> ledger);

// The scope of an OpenRouter key slot: nullopt when `account` is no such slot; otherwise an
// engaged optional holding the organisation id, or none for the personal slot.
std::optional<std::optional<std::string>> openrouter_slot_scope(std::string_view account);
// The slot's account: "openrouter_api_key__<org>", or "openrouter_api_key" without one.
std::string openrouter_account(std::optional<std::string_view> org_id);

// ---------------------------------------------------------------------------------------------
// Locations

// root / ".secrets" / namespace with ":" replaced by "~" / account. Each ":"-separated part of
// the namespace, then the account, must pass fsutil::safe_segment; the first refusal is answered.
[[nodiscard]] std::expected<fs::path, AppError> namespaced_path_in(const fs::path& root,
                                                                   std::string_view ns,
                                                                   std::string_view account);
// The former product's folder: $XDG_CONFIG_HOME (absolute), else ~/.config, joined with
// "Quillmora". None when the data root is isolated or no configuration folder is known.
std::optional<fs::path> legacy_fallback_dir();

// The trimmed UTF-8 content of a secret file; none when it is missing, unreadable, not UTF-8 or
// blank. A file returned with permission bits other than 0600 is set to 0600 (failure ignored).
std::optional<std::string> read_file(const fs::path& path);

// ---------------------------------------------------------------------------------------------
// Reading

// The first value among the locations (the fall-backs only for "workspace"); never copies or
// moves a value between locations.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> get_secret_ns_in(
    const fs::path& root, std::string_view ns, std::string_view account);
// get_secret_ns_in(data_root, "workspace", account).
[[nodiscard]] std::expected<std::optional<std::string>, AppError> get_secret(
    std::string_view account);
// The personal OpenRouter key: its namespaced file, then "<data root>/.api_key", then the legacy
// folder's ".api_key", then keychain_read("openrouter_api_key").
[[nodiscard]] std::expected<std::optional<std::string>, AppError> get_api_key();
// The organisation's OpenRouter key, or the personal one (get_api_key) without an organisation.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> saved_openrouter_key(
    std::optional<std::string_view> org_id);
// The non-empty password under the bundle identifier, else under the former product's service.
// Never fails; never opens the keychain when the data root is isolated.
std::optional<std::string> keychain_read(std::string_view account);

// A handle on one keychain item (which need not exist).
struct KeychainEntry {
  std::string service;
  std::string account;
  [[nodiscard]] std::expected<std::optional<std::string>, AppError> read_password() const;
  // True when an item was removed, false when there was none.
  [[nodiscard]] std::expected<bool, AppError> delete_credential() const;
};
// None when the data root is isolated, else the handle.
[[nodiscard]] std::expected<std::optional<KeychainEntry>, AppError> profile_keyring_entry(
    std::string_view service, std::string_view account);

// ---------------------------------------------------------------------------------------------
// Writing

// Writes the trimmed value to the namespaced file (a blank value gives a file that reads as
// absent; remove a secret with a delete). An OpenRouter slot of "workspace" in the data root
// first clears its recorded source under the settings lock; a failure there writes nothing.
[[nodiscard]] Status set_secret_ns_in(const fs::path& root, std::string_view ns,
                                      std::string_view account, std::string_view value);
[[nodiscard]] Status set_secret(std::string_view account, std::string_view value);
[[nodiscard]] Status set_api_key(std::string_view value);
// Atomic replacement of `path` by the trimmed value, created with mode 0600; missing parent
// folders are created with mode 0700.
[[nodiscard]] Status write_secret_file(const fs::path& path, std::string_view value);
// Prepares the folders of a namespaced secret file below `root`: missing ones are created with
// mode 0700, and ".secrets" and the namespace folder are narrowed to 0700 when they exist.
// A ".secrets" found in place has its entry in `root` flushed once per process, since it may
// have been made by ensure_secrets_dir_unflushed.
[[nodiscard]] Status ensure_namespaced_dirs(const fs::path& root, const fs::path& path);
// ".secrets" below `root` made (mode 0700) or narrowed as ensure_namespaced_dirs does, without
// flushing its entry: for records that are themselves written unflushed (fsutil::write_marker).
[[nodiscard]] Status ensure_secrets_dir_unflushed(const fs::path& root);
// Saves the user's own OpenRouter key for the scope and records its local fingerprint as the
// scope's source. A blank key is the Config error "Save a non-empty OpenRouter key.".
[[nodiscard]] Status set_local_openrouter_key(std::optional<std::string_view> org_id,
                                              std::string_view key);

// ---------------------------------------------------------------------------------------------
// Deleting

// Removes the namespaced file; a missing file is success.
[[nodiscard]] Status delete_secret_ns_in(const fs::path& root, std::string_view ns,
                                         std::string_view account);
// Removes the secret everywhere in "workspace": the namespaced file and the data root's flat
// file (their failures are returned), the legacy folder's flat file and both keychain items
// (best effort). The personal OpenRouter key's ".api_key" files count as its flat files too.
[[nodiscard]] Status delete_secret_files(std::string_view account);
// delete_secret_files for the personal OpenRouter key.
[[nodiscard]] Status delete_api_key_files();
// delete_secret_files; for an OpenRouter slot, under the settings lock, with its recorded source
// cleared before the files go (a "workspace" source stays until the files are gone).
[[nodiscard]] Status delete_secret(std::string_view account);
[[nodiscard]] Status delete_api_key();
// Removes the scope's OpenRouter key only when its recorded source is "workspace".
[[nodiscard]] Status clear_workspace_openrouter_key(std::optional<std::string_view> org_id);

// ---------------------------------------------------------------------------------------------
// Key ownership

// "local:v1:" and the lower-case hex SHA-256 of the compact JSON array
// [account owner or null, organisation id or null, trimmed key]. Never fails.
std::string local_openrouter_source(std::optional<std::string_view> org_id, std::string_view key);
// False for a blank key; otherwise whether `source` is the key's local fingerprint.
bool is_local_openrouter_source(std::string_view source, std::optional<std::string_view> org_id,
                                std::string_view key);

}  // namespace zorv::account
