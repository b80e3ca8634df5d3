#pragma once
// Account secret purge, transition copies and the start-up namespace migration. One account's
// credentials may be spread over namespaced files, older flat files (".secret_<account>",
// ".api_key") in the data root and the legacy folder, and keychain items under two services.
// Before an account's data is archived, every credential that lives only in an older place is
// copied into its namespaced file (materialize_account_secrets_for_transition), so the archive's
// snapshot carries it; the purge then removes every copy everywhere, and the verifications prove
// that nothing is left.
//
// The generic bodies (the *_in and *_with functions) take the folders and the keychain access as
// parameters; the public operations bind them to data_root(), legacy_fallback_dir() and the
// process keychain, which is never opened when the data root is isolated.
//
// Callers run the purge, the copies and the verifications inside an account transition, so no
// account-scoped write runs meanwhile; nothing here takes a lock. Error texts never hold a
// secret value. The migration runs once on the start-up thread and never fails its caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::account {

namespace fs = std::filesystem;

using PurgeStatus = std::expected<void, AppError>;

// The migration marker under the data root.
inline constexpr std::string_view kNamespaceMigrationMarker = ".migrated-namespaces-v1";

// Deletes the credential of one keychain item; a missing item is success.
using DeleteKeychainCredential =
    std::function<PurgeStatus(std::string_view service, std::string_view account)>;
// Reads one keychain item's password: none when the item is missing; any other failure is an
// error (AppError Keyring).
using ReadKeychainPassword = std::function<std::expected<std::optional<std::string>, AppError>(
    std::string_view service, std::string_view account)>;

// The folders and the keychain one run works on. An empty keychain function means the keychain
// is not opened at all (an isolated data root): nothing is deleted there and everything there
// counts as absent.
struct SecretFolders {
  fs::path data_root;
  std::optional<fs::path> legacy_dir;
};

// The built-in account names plus the extra accounts, without duplicates, ascending by bytes.
// An extra account that is not a safe path segment is left out; `refused` collects the display
// text of each refusal when given.
std::set<std::string> purge_working_set(const std::vector<std::string>& extra_accounts,
                                        std::vector<std::string>* refused);

// Counts the regular files and symbolic links below `dir` (links counted, never followed).
[[nodiscard]] std::expected<std::size_t, AppError> count_files_recursively(const fs::path& dir);

// Removes the flat secret files and the ".secrets" trees of both folders and the keychain items
// of the working set, collecting every failure; answers the number of removed files, or Config
// "account credential purge was incomplete: ..." (folders first, then accounts). When nothing
// failed, the keychain verification follows and its error is answered.
[[nodiscard]] std::expected<std::size_t, AppError> purge_account_secrets_in(
    const SecretFolders& folders, const std::vector<std::string>& extra_accounts,
    const DeleteKeychainCredential& delete_keychain_credential,
    const ReadKeychainPassword& read_keychain_password);
[[nodiscard]] std::expected<std::size_t, AppError> purge_account_secrets(
    const std::vector<std::string>& extra_accounts);

// Config "account credential purge left Keychain account <account> behind" for the first
// account of the working set that still has a non-empty password under either service.
[[nodiscard]] PurgeStatus verify_keychain_accounts_absent_with(
    const std::vector<std::string>& extra_accounts, const ReadKeychainPassword& read);
[[nodiscard]] PurgeStatus verify_keychain_accounts_absent(
    const std::vector<std::string>& extra_accounts);

// Copies the first older value of one account into its namespaced "workspace" file (unless that
// already holds a value) and reads it back. Sources are never removed.
[[nodiscard]] PurgeStatus materialize_one(const SecretFolders& folders, std::string_view account,
                                          std::string_view flat_file_name,
                                          const ReadKeychainPassword& keychain_read_for_transition);
// materialize_one for the personal OpenRouter key (".api_key") and for every account of the
// working set widened by the flat ".secret_<account>" files found in both folders; stops at the
// first error.
[[nodiscard]] PurgeStatus materialize_account_secrets_for_transition_in(
    const SecretFolders& folders, const std::vector<std::string>& extra_accounts,
    const ReadKeychainPassword& keychain_read_for_transition);
[[nodiscard]] PurgeStatus materialize_account_secrets_for_transition(
    const std::vector<std::string>& extra_accounts);

// True when the tree below `dir` holds any entry that is not a folder.
[[nodiscard]] std::expected<bool, AppError> namespaced_secret_remains(const fs::path& dir);
// One credential file as a purge finds it: the folder it lies in (0 the data root, 1 the legacy
// folder), its path below that folder ("/"-separated) and its identity: the device, inode, size
// and modification time (nanoseconds) of the entry itself (a link is not followed). A secret
// saved again later is another file, also when the file system hands it the inode of the one
// removed; what only changes a file's mode (the store's own 0600 repair on a read) keeps it the
// same file.
struct SecretFileId {
  std::uint8_t folder = 0;
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const SecretFileId&) const = default;
};

// What a purge would remove now: the flat secret files and every entry below ".secrets" that is
// no folder, in both folders. None (the optional empty) when the files cannot be named one by
// one: a ".secrets" that is no folder, or a name that is no safe path segment; only a whole
// purge then says what the purge means. A listing error is answered.
[[nodiscard]] std::expected<std::optional<std::vector<SecretFileId>>, AppError>
list_account_secret_files_in(const SecretFolders& folders);
[[nodiscard]] std::expected<std::optional<std::vector<SecretFileId>>, AppError>
list_account_secret_files();

// Removes each listed file that is still the same file; one saved since under its name (another
// inode) stays, as does every file not listed. Then deletes the keychain items of the working
// set and verifies them, as purge_account_secrets_in does. Answers the number of removed files,
// or Config "account credential purge was incomplete: ..." naming the paths.
[[nodiscard]] std::expected<std::size_t, AppError> purge_listed_secret_files_in(
    const SecretFolders& folders, const std::vector<SecretFileId>& files,
    const std::vector<std::string>& extra_accounts,
    const DeleteKeychainCredential& delete_keychain_credential,
    const ReadKeychainPassword& read_keychain_password);
[[nodiscard]] std::expected<std::size_t, AppError> purge_listed_secret_files(
    const std::vector<SecretFileId>& files, const std::vector<std::string>& extra_accounts);

// Config "account credential purge left a secret file behind" while a listed file is still
// there as itself.
[[nodiscard]] PurgeStatus verify_listed_secret_files_gone_in(const SecretFolders& folders,
                                                             const std::vector<SecretFileId>& files);
[[nodiscard]] PurgeStatus verify_listed_secret_files_gone(const std::vector<SecretFileId>& files);

// Config "account credential purge left a secret file behind" when a flat secret file or a
// ".secrets" entry with content (or that is no folder) remains in either folder.
[[nodiscard]] PurgeStatus verify_account_secrets_purged_in(const SecretFolders& folders);
[[nodiscard]] PurgeStatus verify_account_secrets_purged();

// Moves the flat secret files directly in `root` into the "workspace" namespace, once: a
// complete run writes the marker "<RFC 3339> secret-namespaces moved=<N>\n"; a run that could
// not move everything writes none, so the next start tries again. Never fails.
void run_secret_namespace_migration(const fs::path& root);

}  // namespace zorv::account
