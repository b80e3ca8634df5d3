#pragma once
// zorv::explore store: where the inspiration vault lives ("explore" under the data root, with its
// folders "originals", "mirror" and "packs"), its file "vault.json" read with recovery from
// backups and written with backups, the explore write lock, and the one commit through which
// every change of the vault passes: shared collections whose published value changed become
// intents in the sync-state journal, journal and vault are written in a crash-safe order, and the
// intents are handed to publication.
//
// Lock order: the account-scoped write, then the registry ownership lock (where an operation
// takes it), then write_lock(); released in reverse. load_vault and save_vault_queued take their
// own; the *_raw functions and commit_vault_locked take none (their caller holds write_lock()).
// The path functions, sha256_bytes and now_iso take no lock. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "explore/records.hpp"

namespace zorv::explore {

struct SyncState;

inline constexpr std::string_view kMediaPrefix = "explorevault--";

// The explore root, its four folders created (failures ignored).
std::filesystem::path explore_root();
// explore_root() / "vault.json".
std::filesystem::path vault_path();

// The stored vault, version 2; the empty vault when there is no file, or when neither the file
// nor a backup of it parses (the file is then set aside in the quarantine, and a warning names
// the copy). An error opening or reading a file that no backup replaces is returned.
[[nodiscard]] std::expected<ExploreVault, AppError> load_vault_raw();
// The vault file at `file` read as load_vault_raw reads its own (recovery from backups, the
// quarantine); nothing when neither it nor a backup exists or reads. For the repairs of a data
// folder other than the live one.
[[nodiscard]] std::expected<std::optional<ExploreVault>, AppError> load_vault_file(
    const std::filesystem::path& file);
// Writes `vault` as version 2, pretty, with a backup of the file it replaces.
[[nodiscard]] std::expected<void, AppError> save_vault_raw(const ExploreVault& vault);
// The vault file's text of `vault`: version 2, pretty.
std::string vault_file_text(const ExploreVault& vault);
// The compact text of `vault`, byte for byte json::to_compact of the record: the answer of the
// vault commands, written into room reserved ahead so that a large answer is never copied as it
// grows.
std::string vault_answer_text(const ExploreVault& vault);

// explore_root() / "vault.json.next": a commit's new vault, written ahead of its record in the
// journal and renamed over the vault file after it (so the vault is written once per commit).
std::filesystem::path staged_vault_path();
// Writes `vault` to the staged file (vault_file_text, atomic and flushed). With `answer`, that
// receives vault_answer_text(vault) made from the same text as it is written, when the vault is
// version 2 (else, and after an error, it is left empty).
[[nodiscard]] std::expected<void, AppError> stage_vault(const ExploreVault& vault,
                                                      std::string* answer = nullptr);
// Renames the staged file over the vault file, with the vault file's backup as save_vault_raw
// makes it (a link, not a copy, for a large file); nothing when there is no staged file.
[[nodiscard]] std::expected<void, AppError> install_staged_vault();
// Removes a staged file that no commit record names; failures ignored.
void discard_staged_vault();

// The process-wide explore write lock over the vault file and the journal.
std::mutex& write_lock();

// The vault after a pending vault write is finished: a whole transaction (account write, explore
// lock). The error of the account boundary while an account transition runs.
[[nodiscard]] std::expected<ExploreVault, AppError> load_vault();
// Replaces the stored vault with `vault`: a whole transaction (account write, registry ownership
// lock, explore lock), the pending write finished first, then commit_vault_locked.
[[nodiscard]] std::expected<void, AppError> save_vault_queued(const ExploreVault& vault);
// The commit of a complete new vault. The caller has opened an account write, holds its locks
// and has finished any pending vault write. A refusal (the three Config texts of the owner, an
// unsafe name) writes nothing, and so does an error answered. Once the journal's commit record
// (the new vault, and the stored originals and mirror copies it leaves unnamed) is written, the
// commit has happened: a later error (the vault write, the journal's clearing, publication) is
// logged, the next vault operation finishes the write, and the commit answers success. The
// copies left unnamed are deleted once the vault file holds the new vault.
[[nodiscard]] std::expected<void, AppError> commit_vault_locked(const ExploreVault& vault);

// What a commit needs of the stored vault, taken before a change so that the stored vault is
// neither read again nor kept whole beside the new one: its collections with the items of its
// shared collections (in vault order), and the stored versions of the items the change removed
// or whose path or mirror key it changed (an item the change left as it was is not needed).
struct StoredView {
  ExploreVault shared;
  std::vector<ExploreItem> replaced;
};
// The view of `stored` before any change (`replaced` empty: the change fills it).
StoredView stored_view_of(const ExploreVault& stored);
// commit_vault_locked against `before` instead of the vault file read again: for a caller that
// read the stored vault under the same hold of the locks and changed it into `vault`. With
// `answer`, a commit that stages the new vault leaves its answer text there as stage_vault does
// (empty when nothing was staged or the commit answers an error).
[[nodiscard]] std::expected<void, AppError> commit_vault_locked(const ExploreVault& vault,
                                                              const StoredView& before,
                                                              std::string* answer = nullptr);

// The media name of an item's image: "explorevault--", the id, and "." and the path's extension
// in ASCII lower case when it has one.
std::string media_name_of(const ExploreItem& item);
// The file of an item's image on this machine: the path as it stands when it names a regular
// file; else, for a relative path, the explore root joined with it when that does.
std::optional<std::filesystem::path> local_blob_path(const ExploreItem& item);
// A path inside the explore root as the rest with forward slashes; another absolute path as its
// file name; a relative path unchanged. Bytes that are not UTF-8 are replaced.
std::string vault_relative_name(const std::filesystem::path& path);
// explore_root() / "originals" / "shared".
std::filesystem::path shared_originals_root();
// Whether `root`'s components are a prefix of `path`'s (whole components, no normalisation; a
// trailing separator of the root makes no difference).
bool path_inside(const std::filesystem::path& root, const std::filesystem::path& path);
// The organisation's folder of received images (the first 32 hex digits of the SHA-256 of the
// id); nothing for an id that is empty or white space.
std::optional<std::filesystem::path> shared_originals_dir(std::string_view org_id);
// The file of a received image: nothing unless the media name is "explorevault--" and a safe
// path segment.
std::optional<std::filesystem::path> shared_blob_path(std::string_view org_id,
                                                      std::string_view media_name);
// An upload that publication may hand to media sync: an image file of the vault's own folders
// as open_vault_image (vault_files.hpp) admits it, a relative path taken under the root; else
// nothing.
std::optional<std::filesystem::path> publishable_upload(std::string_view path);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_bytes(std::span<const std::uint8_t> bytes);
std::string sha256_bytes(std::string_view bytes);
// The current UTC time in RFC 3339, offset "+00:00".
std::string now_iso();

}  // namespace zorv::explore
