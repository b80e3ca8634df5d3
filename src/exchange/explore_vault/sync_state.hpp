#pragma once
// zorv::explore sync state: the journal of shared collections ("activity/explore-sync-state.json"
// under the data root): who owns each shared collection, where received items came from, the
// publications still to hand to the sync outbox, and a vault write begun but not confirmed. Also
// the published value of a collection, the shared slice of a vault and the publication loop.
//
// Threads: read_sync_state may be called anywhere (the journal is replaced by a rename); every
// writer holds the explore write lock (store.hpp's write_lock).

#include <cstddef>
#include <expected>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "explore/records.hpp"
#include "json/json.hpp"

namespace zorv::explore {

struct CollectionOwner {
  std::string org_id;
  std::string wire_id;
  bool operator==(const CollectionOwner&) const = default;
};

struct ItemOrigin {
  std::string org_id;
  std::string wire_id;
  std::string media_name;
  bool operator==(const ItemOrigin&) const = default;
};

struct NamedUpload {
  std::string path;
  std::string media_name;
  bool operator==(const NamedUpload&) const = default;
};

struct CollectionIntent {
  std::string local_id;
  CollectionOwner owner;
  nlohmann::json payload;  // null: the collection is withdrawn from the organisation
  std::vector<NamedUpload> uploads;
  bool operator==(const CollectionIntent&) const = default;
};

struct SyncState {
  std::map<std::string, CollectionOwner> owners;
  std::map<std::string, ItemOrigin> item_origins;
  std::vector<CollectionIntent> pending;  // oldest first, at most one per local_id
  std::optional<ExploreVault> vault;      // a vault write that is not yet confirmed
  // The same for a new vault written ahead to the staged file (store.hpp's staged_vault_path)
  // instead of into the journal: it still has to be renamed over the vault file, unless it has
  // been already (the staged file is gone). Left out of the journal when false.
  bool vault_staged = false;
  // Stored originals and mirror copies that the pending vault write leaves named by no item, by
  // their place inside the explore root: deleted by whoever finishes that write, once the vault
  // is written, and cleared with the snapshot (a deletion that fails stays listed for the next
  // vault operation). Left out of the journal when empty; readers that do not know it skip it.
  std::vector<std::string> originals_to_delete;
  // The copies an import is placing in "originals", by their place there ("originals/<name>"):
  // recorded before the file is written and cleared by the commit record whose vault names them
  // (or by the import's own clean-up after an error). One still listed when a vault operation
  // begins belongs to an import that did not finish, and is deleted unless an item names it.
  // Left out of the journal when empty; readers that do not know it skip it.
  std::vector<std::string> copies_in_flight;
  bool operator==(const SyncState&) const = default;
  // Whether a vault write is recorded and not yet confirmed (a snapshot or a staged file).
  bool vault_write_pending() const { return vault.has_value() || vault_staged; }
};

// The journal's path.
std::filesystem::path sync_state_path();

// The journal, or an empty state when neither it nor a backup of it exists. A journal that does
// not parse, a missing journal with backups, and an entry that is no safe path segment are
// errors (the last names the entry).
[[nodiscard]] std::expected<SyncState, AppError> read_sync_state();
// Replaces the journal (compact, atomic, no backups).
[[nodiscard]] std::expected<void, AppError> save_sync_state(const SyncState& state);

// Writes a pending vault snapshot to the vault file (or renames a staged one over it), deletes the
// listed copies that no item of it names, and clears both from the journal; nothing when none is
// pending. Then the copies of imports that did not finish (copies_in_flight) are deleted unless
// an item of the stored vault names them, and cleared (a deletion that fails stays listed). The
// caller holds the explore write lock, so no import of this process is in flight. On an error
// the snapshot and its list stay.
// `staged`, when given, is the vault the staged file holds (spares reading it back). A staged file
// that no journal entry names (a commit that ended before its record) is removed.
[[nodiscard]] std::expected<void, AppError> finish_pending_vault_write(SyncState& state,
                                                                     const ExploreVault* staged = nullptr);

// The published value of the first collection with `id` that is shared: {"collection", "items"}
// with the items that name it, in vault order (keys sorted); nothing when none is shared.
std::optional<nlohmann::json> collection_value(const ExploreVault& vault, std::string_view id);

// The shared collections and the items of at least one of them, each once, in vault order.
std::pair<std::vector<const ExploreCollection*>, std::vector<const ExploreItem*>> shared_slice(
    const ExploreVault& vault);

// Hands the pending intents, head first, to media sync (their uploads, for an upsert) and to the
// sync outbox, rewriting the journal after each one accepted; the number handed over. Stops
// quietly, keeping the rest, when sync is not configured or media sync or the outbox declines;
// an error keeps the failed intent at the head. The caller holds the explore write lock.
[[nodiscard]] std::expected<std::size_t, AppError> publish_pending_locked(SyncState& state);

// The sync engine's reconcile step (every outbox drain, pull and sync_now_cmd): an account write
// for `generation`, the registry ownership lock, the explore lock, the pending vault write
// finished, publish_pending_locked; the number handed over. Throws AppError: the boundary's
// refusal, the journal's errors, publication's error (the intent stays for the next pass).
std::size_t reconcile_sync_intents_at(std::uint64_t generation);

// Whether an intent is pending for the collection whose owner is (org_id, wire_id), bytes
// compared exactly; whether any intent or a vault snapshot is pending. No lock; both throw the
// error of read_sync_state.
bool has_pending_sync_intent(std::string_view org_id, std::string_view wire_id);
bool has_any_pending_sync_intent();

// The shared slice of the vault (load_vault) as the export envelope: "collections",
// "exported_at" (now_iso), "items", "org_id" (the argument or null) and "version" 1, in that
// order. Throws the error of load_vault.
nlohmann::ordered_json export_sync_envelope(const std::optional<std::string>& org_id);

}  // namespace zorv::explore

template <> struct zorv::json::Describe<zorv::explore::CollectionOwner> {
  static void read_json(Reader& r, zorv::explore::CollectionOwner& out);
  static void write_json(Writer& w, const zorv::explore::CollectionOwner& v);
};
template <> struct zorv::json::Describe<zorv::explore::ItemOrigin> {
  static void read_json(Reader& r, zorv::explore::ItemOrigin& out);
  static void write_json(Writer& w, const zorv::explore::ItemOrigin& v);
};
template <> struct zorv::json::Describe<zorv::explore::NamedUpload> {
  static void read_json(Reader& r, zorv::explore::NamedUpload& out);
  static void write_json(Writer& w, const zorv::explore::NamedUpload& v);
};
template <> struct zorv::json::Describe<zorv::explore::CollectionIntent> {
  static void read_json(Reader& r, zorv::explore::CollectionIntent& out);
  static void write_json(Writer& w, const zorv::explore::CollectionIntent& v);
};
template <> struct zorv::json::Describe<zorv::explore::SyncState> {
  static void read_json(Reader& r, zorv::explore::SyncState& out);
  static void write_json(Writer& w, const zorv::explore::SyncState& v);
};
