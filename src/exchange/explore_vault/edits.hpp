#pragma once
// zorv::explore edits: the front end's changes of the vault (an item's metadata patched, an item
// removed with its stored image when nothing else uses it, collections and saved searches
// inserted, replaced and deleted, an imported vault merged in) and the frame every such change
// runs in: the account write, the registry ownership lock, the explore lock, the pending vault
// write finished, the vault read, the change, commit_vault_locked, released in reverse.
//
// Each operation answers the vault as committed, or the first error of the frame, of its change
// or of the commit. Any thread; each blocks on the locks and the files.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "explore/records.hpp"

namespace zorv::explore {

// The change step of an edit: edits the vault read from disk, or answers an error, which ends
// the edit before anything is committed. Before it removes an item, or changes an item's path,
// content hash or mirror key, it appends the item as read to `replaced`: the commit looks only
// there for copies the edit leaves unnamed (store.hpp's StoredView).
using VaultChange =
    std::function<std::expected<void, AppError>(ExploreVault&, std::vector<ExploreItem>& replaced)>;
// Runs after a successful commit, still under every lock, with the committed vault.
using AfterCommit = std::function<void(const ExploreVault&)>;

// The common frame around `change`; answers the committed vault. With `answer`, a successful
// edit also leaves there vault_answer_text of the committed vault (store.hpp), made while the
// vault file is written; every edit below passes it on.
[[nodiscard]] std::expected<ExploreVault, AppError> edit_vault(const VaultChange& change,
                                                               const AfterCommit& after_commit = {},
                                                               std::string* answer = nullptr);

// The string elements of a JSON array, in order, byte for byte; nothing else of it (and nothing
// of a value that is no array).
std::vector<std::string> json_string_list(const nlohmann::json& value);

// The first item with `id` patched by the keys of `patch` (a JSON object; any other value
// patches nothing), `updated_at` renewed. Config "explore item not found" for an unknown id.
[[nodiscard]] std::expected<ExploreVault, AppError> patch_item(std::string_view id, const nlohmann::json& patch,
    std::string* answer = nullptr);
// Every item with `id` removed. Its stored image, when it has a content hash no remaining item
// holds and no remaining item names its file, and its mirror copy, when no remaining item's
// mirror key names it, go with the commit (commit_vault_locked): listed in the commit record and
// deleted once the vault is written, by this call or whoever finishes the write next. Only a
// regular file reached beneath "originals" or "mirror" without a link is ever deleted.
[[nodiscard]] std::expected<ExploreVault, AppError> remove_item(std::string_view id,
    std::string* answer = nullptr);
[[nodiscard]] std::expected<ExploreVault, AppError> upsert_collection(ExploreCollection col,
    std::string* answer = nullptr);
// Every collection with `id` removed, and the id from every item's collection_ids.
[[nodiscard]] std::expected<ExploreVault, AppError> delete_collection(std::string_view id,
    std::string* answer = nullptr);
[[nodiscard]] std::expected<ExploreVault, AppError> upsert_saved_search(ExploreSavedSearch ss,
    std::string* answer = nullptr);
[[nodiscard]] std::expected<ExploreVault, AppError> delete_saved_search(std::string_view id,
    std::string* answer = nullptr);
// The records of `imported` that are new (items by content hash and path, collections and saved
// searches by id) appended after the local ones; nothing local changes.
[[nodiscard]] std::expected<ExploreVault, AppError> merge_imported_vault(ExploreVault imported,
    std::string* answer = nullptr);

}  // namespace zorv::explore
