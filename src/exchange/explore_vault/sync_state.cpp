/*
 * Reads and rewrites the sync journal, completes a vault write recorded in it, and hands queued
 * collection changes to media sync and the outbox. A reconcile pass takes its locks, reads and
 * checks the journal, finishes the vault write, then publishes intents from the front of the list.
 * Each step does its outside work first and rewrites the journal last, so an interrupted step is
 * repeated rather than lost. The selection functions build the published value and the export from
 * a vault in memory, and the field tables at the top decide how the journal's types look in JSON.
 */
#include "explore_vault/sync_state.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"

#include "explore_vault/store.hpp"
#include "explore_vault/vault_files.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "media_sync/queuing.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync/field_stamps.hpp"
#include "sync/outbox.hpp"

namespace zorv::explore {

namespace {

using json::Default;
using json::field;
using json::field_table;
using json::KeyDefault;

struct OwnerTable {
  static constexpr std::string_view name = "CollectionOwner";
  static constexpr auto fields = field_table(field("org_id", &CollectionOwner::org_id),
                                             field("wire_id", &CollectionOwner::wire_id));
};
struct OriginTable {
  static constexpr std::string_view name = "ItemOrigin";
  static constexpr auto fields = field_table(field("org_id", &ItemOrigin::org_id),
                                             field("wire_id", &ItemOrigin::wire_id),
                                             field("media_name", &ItemOrigin::media_name));
};
struct UploadTable {
  static constexpr std::string_view name = "NamedUpload";
  static constexpr auto fields = field_table(field("path", &NamedUpload::path),
                                             field("media_name", &NamedUpload::media_name));
};
// A null payload is meaningful here: it marks a withdrawal, which publish_pending_locked turns
// into a "delete", so it must survive a write and a read as null.
struct IntentTable {
  static constexpr std::string_view name = "CollectionIntent";
  static constexpr auto fields = field_table(
      field("local_id", &CollectionIntent::local_id), field("owner", &CollectionIntent::owner),
      field("payload", &CollectionIntent::payload, KeyDefault()),
      field("uploads", &CollectionIntent::uploads));
};
// Every field takes Default(), because a journal may lack keys: the last three are left out by
// their OmitWhen rule and must read back as false or empty. A field added here needs the same, or
// journals already on disk would not have it.
struct StateTable {
  static constexpr std::string_view name = "SyncState";
  static constexpr auto fields = field_table(
      field("owners", &SyncState::owners, Default()),
      field("item_origins", &SyncState::item_origins, Default()),
      field("pending", &SyncState::pending, Default()),
      field("vault", &SyncState::vault, Default()),
      field("vault_staged", &SyncState::vault_staged, Default(),
            json::OmitWhen([](bool staged) { return !staged; })),
      field("originals_to_delete", &SyncState::originals_to_delete, Default(),
            json::OmitWhen([](const std::vector<std::string>& v) { return v.empty(); })),
      field("copies_in_flight", &SyncState::copies_in_flight, Default(),
            json::OmitWhen([](const std::vector<std::string>& v) { return v.empty(); })));
};

const auto& journal_log() {
  static const auto l = log::logger("zorv_lib::explore_vault");
  return l;
}

std::expected<void, AppError> check_segment(std::string_view name) {
  return fsutil::safe_segment(name);
}

// Every org id, wire id and media name of the journal becomes a path segment somewhere (the
// shared-originals folder, a media name), so one that is not safe fails the whole read.
std::expected<void, AppError> check_entries(const SyncState& s) {
  // The map's own keys, the local ids, are not checked; only the names inside each entry are. The
  // first unfit name ends the check, and its error becomes the result of read_sync_state.
  for (const auto& [id, owner] : s.owners) {
    if (auto ok = check_segment(owner.org_id); !ok) return ok;
    if (auto ok = check_segment(owner.wire_id); !ok) return ok;
  }
  for (const CollectionIntent& intent : s.pending) {
    if (auto ok = check_segment(intent.owner.org_id); !ok) return ok;
    if (auto ok = check_segment(intent.owner.wire_id); !ok) return ok;
  }
  for (const auto& [id, origin] : s.item_origins) {
    if (auto ok = check_segment(origin.org_id); !ok) return ok;
    if (auto ok = check_segment(origin.wire_id); !ok) return ok;
    if (auto ok = check_segment(origin.media_name); !ok) return ok;
  }
  // An intent's uploads carry media names of their own, separate from those in item_origins, so
  // they need this second pass over the pending list.
  for (const CollectionIntent& intent : s.pending) {
    for (const NamedUpload& upload : intent.uploads) {
      if (auto ok = check_segment(upload.media_name); !ok) return ok;
    }
  }
  return {};
}

bool has_collection(const ExploreItem& item, std::string_view id) {
  return std::find(item.collection_ids.begin(), item.collection_ids.end(), id) !=
         item.collection_ids.end();
}

}  // namespace

std::filesystem::path sync_state_path() {
  return fsutil::data_root() / "activity" / "explore-sync-state.json";
}

std::expected<SyncState, AppError> read_sync_state() {
  auto loaded = fsutil::load_current_or_err(
      sync_state_path(), [](std::string_view bytes) -> std::expected<SyncState, AppError> {
        // A parse failure is returned as an error instead of an empty state. An empty state would
        // look like a journal with nothing pending, and the next save would overwrite the owners
        // and intents.
        auto read = json::from_text<SyncState>(bytes);
        if (!read) return std::unexpected(read.error().to_app_error());
        return std::move(*read);
      });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  SyncState state = loaded->value_or(SyncState{});
  // Checked before any caller sees the state, so one unfit entry blocks every operation that
  // starts by reading the journal, including a reconcile pass.
  if (auto ok = check_entries(state); !ok) return std::unexpected(std::move(ok.error()));
  return state;
}

// The names are not checked here, only on reading. Whoever puts an org id, wire id or media name
// into the state must make sure it is a fit path segment, or the journal saved here will be
// refused by the next read.
std::expected<void, AppError> save_sync_state(const SyncState& state) {
  return fsutil::write_atomic(sync_state_path(), json::to_compact(state));
}

// The order is vault, then deletions, then journal. If the process stops before the journal is
// saved, the snapshot and both lists are still on disk and the next call repeats the work: the
// same vault is written again, and a listed file already gone from its folder counts as deleted.
std::expected<void, AppError> finish_pending_vault_write(SyncState& state, const ExploreVault* staged) {
  const bool pending = state.vault_write_pending();
  if (pending) {
    sync::field_stamps::note_local_mutation();
    // A snapshot in the journal takes precedence over the staged flag. If writing the vault fails,
    // the function returns before any file is deleted, with the vault and both lists in `state`
    // unchanged.
    if (state.vault) {
      if (auto ok = save_vault_raw(*state.vault); !ok) return ok;
      staged = &*state.vault;
    } else if (auto ok = install_staged_vault(); !ok) {
      // The staged file is gone once it was renamed into place: then the vault file holds it.
      return ok;
    }
  } else {
    // With no write recorded, whatever is staged gets discarded. A caller that staged a vault must
    // therefore set vault_staged in `state` before calling, or its file is thrown away.
    discard_staged_vault();
  }
  // A pending write goes on even with both lists empty, since its snapshot or flag still has to be
  // cleared from the journal. Without one, nothing has changed and the journal is not rewritten.
  if (!pending && state.originals_to_delete.empty() && state.copies_in_flight.empty()) return {};
  std::optional<ExploreVault> read;
  // The vault is read back only when there are paths to judge against it and no copy is at hand,
  // as after a staged file was renamed with no `staged` argument. Deciding from an older vault
  // could delete a file that the new one names.
  if (!staged && (!state.originals_to_delete.empty() || !state.copies_in_flight.empty())) {
    auto loaded = load_vault_raw();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    read = std::move(*loaded);
    staged = &*read;
  }
  // A deletion that fails stays listed and is tried again by the next vault operation: for every
  // reader the removal has happened once the vault is written.
  std::vector<std::string> removals_left;
  // Only failed deletions come back. With "originals/a" and "originals/b" listed, an item naming
  // a, and b failing to delete, the result is just b: a stays on disk and leaves the list.
  if (!state.originals_to_delete.empty()) removals_left = delete_unnamed(*staged, state.originals_to_delete);
  std::vector<std::string> imports_left;
  if (!state.copies_in_flight.empty()) {
    // Logged before the deletion, because delete_unnamed returns only the failures and the removed
    // paths could not be told from it afterwards.
    for (const std::string& path : copies_named_by_none(*staged, state.copies_in_flight)) {
      journal_log()->info("explore: removing {}, the copy of an import that did not finish",
                          text::debug_quote_bytes(path));
    }
    imports_left = delete_unnamed(*staged, state.copies_in_flight);
  }
  // `staged` may point into state.vault, so it must not be used from here on: the move empties the
  // vault it refers to.
  std::optional<ExploreVault> snapshot = std::move(state.vault);
  const bool was_staged = state.vault_staged;
  // The exchange puts the shortened list into `state` and keeps the full one aside, so that a
  // failed save can be undone.
  std::vector<std::string> removals = std::exchange(state.originals_to_delete, std::move(removals_left));
  std::vector<std::string> imports = std::exchange(state.copies_in_flight, std::move(imports_left));
  // Needed despite the move above: a moved-from optional still has a value, and without the reset
  // vault_write_pending would stay true and an emptied vault would be saved in the journal.
  state.vault.reset();
  state.vault_staged = false;
  if (auto ok = save_sync_state(state); !ok) {
    // Puts everything back so that `state` again records the write as unconfirmed. The vault
    // itself has been written by now; the next call simply does it again.
    state.vault = std::move(snapshot);
    state.vault_staged = was_staged;
    state.originals_to_delete = std::move(removals);
    state.copies_in_flight = std::move(imports);
    return ok;
  }
  return {};
}

// Sharing is part of the search rather than a check on its result. If two collections carry the id
// and only the second is shared, the second is found; checking afterwards would have stopped at
// the first and returned nothing.
std::optional<nlohmann::json> collection_value(const ExploreVault& vault, std::string_view id) {
  const auto col = std::find_if(vault.collections.begin(), vault.collections.end(),
                                [&](const ExploreCollection& c) {
                                  return c.id == id && c.shared_with_org;
                                });
  if (col == vault.collections.end()) return std::nullopt;
  nlohmann::json items = nlohmann::json::array();
  for (const ExploreItem& item : vault.items) {
    if (has_collection(item, id)) items.push_back(json::to_value(item));
  }
  return nlohmann::json{{"collection", json::to_value(*col)}, {"items", std::move(items)}};
}

// The pointers returned refer into `vault`, which must outlive them and stay unmodified. An item
// counts as shared through any one of its collections: with A and B shared and C not, an item in B
// and C is included, one in A and B appears once, and one only in C is left out.
std::pair<std::vector<const ExploreCollection*>, std::vector<const ExploreItem*>> shared_slice(
    const ExploreVault& vault) {
  std::vector<const ExploreCollection*> collections;
  // Views of the ids inside the vault's collections, not copies; they are used only while this
  // function runs.
  std::unordered_set<std::string_view> ids;
  for (const ExploreCollection& c : vault.collections) {
    if (!c.shared_with_org) continue;
    collections.push_back(&c);
    ids.insert(c.id);
  }
  std::vector<const ExploreItem*> items;
  for (const ExploreItem& item : vault.items) {
    if (std::any_of(item.collection_ids.begin(), item.collection_ids.end(),
                    [&](const std::string& id) { return ids.contains(id); })) {
      items.push_back(&item);
    }
  }
  return {std::move(collections), std::move(items)};
}

// Lock order: the caller holds the registry ownership lock and the explore write lock while this
// hands uploads to media sync, whose queuing says that no caller holds the ownership lock. That
// holds only because a named upload try-locks the upload queue (answering 409 while a drain holds
// it) and takes no registry lock itself: keep it so.
std::expected<std::size_t, AppError> publish_pending_locked(SyncState& state) {
  std::size_t count = 0;
  // Strictly front to back: an intent that is declined or fails holds up those behind it, which
  // keeps changes in the order they were made. With three pending and the outbox declining the
  // second, the result is 1 and two remain in the journal.
  while (!state.pending.empty()) {
    const CollectionIntent head = state.pending.front();
    // Asked again for each intent, so a configuration that disappears during the loop stops it at
    // the next one.
    if (!sync::config()) return count;
    const bool upsert = !head.payload.is_null();
    if (upsert) {
      std::vector<media_sync::NamedFile> files;
      for (const NamedUpload& upload : head.uploads) {
        // A file that is not publishable is skipped without failing the intent; the payload still
        // goes out with the remaining uploads, or with none.
        auto file = publishable_upload(upload.path);
        if (file) files.push_back({std::move(*file), upload.media_name});
      }
      // All of the intent's uploads in one batch: queued once (an upload a pass before queued
      // is found again by its media name), or, with the queue busy, none touched.
      if (!files.empty()) {
        // Uploads are queued before the outbox entry, so the collection's new value is not
        // enqueued while its media is still refused. An empty optional error and a false value
        // differ: the first is a failure, the second means try later.
        auto queued = media_sync::queue_named_uploads(head.owner.org_id, files);
        if (!queued) return std::unexpected(std::move(queued.error()));
        if (!*queued) return count;
      }
    }
    auto enqueued = sync::try_enqueue(
        head.owner.org_id, "explore_collection", head.owner.wire_id, upsert ? "upsert" : "delete",
        upsert ? std::optional<nlohmann::json>(head.payload) : std::nullopt,
        "Updated shared collection");
    if (!enqueued) return std::unexpected(std::move(enqueued.error()));
    if (!*enqueued) return count;
    // Removed only once the outbox has accepted it. If the process stops before the save below,
    // the journal still lists the intent and the next pass enqueues it again, so an intent can be
    // handed over twice but is not dropped.
    state.pending.erase(state.pending.begin());
    if (auto ok = save_sync_state(state); !ok) return std::unexpected(std::move(ok.error()));
    ++count;
  }
  return count;
}

std::size_t reconcile_sync_intents_at(std::uint64_t generation) {
  // Held until the function returns, as are the two locks below, which are released in reverse
  // order. The order of taking them is account write, registry ownership, explore lock; other code
  // that needs several of them must keep to it or risk a deadlock.
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  std::lock_guard lock(write_lock());
  // Read only after the explore lock is held, because the steps below change this state and save
  // it whole; a journal read earlier could overwrite another writer's change.
  auto state = read_sync_state();
  if (!state) throw std::move(state.error());
  // Comes before publishing, and an error here throws, so no intent is handed over while the vault
  // write recorded beside it is still unfinished.
  if (auto ok = finish_pending_vault_write(*state); !ok) throw std::move(ok.error());
  auto published = publish_pending_locked(*state);
  if (!published) throw std::move(published.error());
  return *published;
}

// The answer describes the journal at the moment of reading; without the lock, a pass may publish
// the intent before the caller acts on it.
bool has_pending_sync_intent(std::string_view org_id, std::string_view wire_id) {
  auto state = read_sync_state();
  if (!state) throw std::move(state.error());
  return std::any_of(state->pending.begin(), state->pending.end(), [&](const CollectionIntent& i) {
    return i.owner.org_id == org_id && i.owner.wire_id == wire_id;
  });
}

bool has_any_pending_sync_intent() {
  auto state = read_sync_state();
  if (!state) throw std::move(state.error());
  return state->vault_write_pending() || !state->pending.empty();
}

nlohmann::ordered_json export_sync_envelope(const std::optional<std::string>& org_id) {
  auto vault = load_vault();
  if (!vault) throw std::move(vault.error());
  // Both lists point into `vault`, which therefore has to stay alive until the loops below have
  // serialised them.
  const auto [collections, items] = shared_slice(*vault);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json cols = nlohmann::ordered_json::array();
  // Written as text and parsed again so that the keys keep the order the writer gave them. A plain
  // nlohmann::json value, as collection_value builds, would sort them.
  for (const ExploreCollection* c : collections) cols.push_back(nlohmann::ordered_json::parse(json::to_compact(*c)));
  nlohmann::ordered_json its = nlohmann::ordered_json::array();
  for (const ExploreItem* i : items) its.push_back(nlohmann::ordered_json::parse(json::to_compact(*i)));
  // ordered_json keeps insertion order, so the sequence of these assignments is the key order of
  // the export.
  out["collections"] = std::move(cols);
  out["exported_at"] = now_iso();
  out["items"] = std::move(its);
  out["org_id"] = org_id ? nlohmann::ordered_json(*org_id) : nlohmann::ordered_json(nullptr);
  out["version"] = 1;
  return out;
}

}  // namespace zorv::explore

namespace zorv::json {

using namespace explore;  // NOLINT(google-build-using-namespace): the hooks of this file's tables

// Reading and writing share one table for each type, so renaming a key there changes both at once,
// while journals already on disk keep the old key.
void Describe<CollectionOwner>::read_json(Reader& r, CollectionOwner& out) {
  read_table<explore::OwnerTable>(r, out);
}
void Describe<CollectionOwner>::write_json(Writer& w, const CollectionOwner& v) {
  write_table<explore::OwnerTable>(w, v);
}
void Describe<ItemOrigin>::read_json(Reader& r, ItemOrigin& out) {
  read_table<explore::OriginTable>(r, out);
}
void Describe<ItemOrigin>::write_json(Writer& w, const ItemOrigin& v) {
  write_table<explore::OriginTable>(w, v);
}
void Describe<NamedUpload>::read_json(Reader& r, NamedUpload& out) {
  read_table<explore::UploadTable>(r, out);
}
void Describe<NamedUpload>::write_json(Writer& w, const NamedUpload& v) {
  write_table<explore::UploadTable>(w, v);
}
void Describe<CollectionIntent>::read_json(Reader& r, CollectionIntent& out) {
  read_table<explore::IntentTable>(r, out);
}
void Describe<CollectionIntent>::write_json(Writer& w, const CollectionIntent& v) {
  write_table<explore::IntentTable>(w, v);
}
void Describe<SyncState>::read_json(Reader& r, SyncState& out) {
  read_table<explore::StateTable>(r, out);
}
// With nothing staged and both path lists empty, those three keys are omitted, while owners,
// item_origins, pending and vault have no such rule.
void Describe<SyncState>::write_json(Writer& w, const SyncState& v) {
  write_table<explore::StateTable>(w, v);
}

}  // namespace zorv::json
