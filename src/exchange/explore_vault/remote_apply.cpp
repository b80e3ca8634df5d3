/*
 * Merges one prepared collection change into the vault and turns the helpers' returned errors into
 * exceptions as it goes. Under the write lock, the journal is read and the pending write finished,
 * then the replay check runs and the bookkeeping is saved, and only then is the vault loaded and
 * changed in memory. A delete and an upsert share the step that detaches items from a collection,
 * and each saves the vault only if something differs. Blob delivery at the end stands apart: it
 * works on files alone and returns its error instead of throwing.
 */
#include "explore_vault/remote_apply.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "explore/records.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Bridges the two error styles: helpers return expected values, while the apply leaves by
// exception, so a failed step skips all later ones.
template <class T> T take(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

void take(const fsutil::Status& s) {
  if (!s) throw s.error();
}

// The before/after value of the change test; a vault the serialiser refuses ends the apply.
Json vault_value(const ExploreVault& vault) {
  try {
    return json::to_value(vault);
  } catch (const AppError& e) {
    throw AppError::config(e.message());
  } catch (const std::exception& e) {
    throw AppError::config(e.what());
  }
}

// Null means the key is absent or `object` is no object; a key holding JSON null still gives a
// pointer, so callers test the type themselves.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The pointer refers into the payload and is valid only while that payload lives unchanged.
const std::string* string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Owner, then the items' origins, then the journal written; nothing is written when an id is
// refused, so the journal keeps its previous content.
void record_bookkeeping(SyncState& state, std::string_view org_id, std::string_view wire_id,
                        std::string_view local_collection_id, const std::optional<Json>& payload) {
  take(fsutil::safe_segment(org_id));
  take(fsutil::safe_segment(wire_id));
  // From here `state` changes only in memory; a refused id further down throws before the save,
  // which is why the save comes last.
  state.owners[std::string(local_collection_id)] =
      CollectionOwner{std::string(org_id), std::string(wire_id)};
  const Json* items = payload ? member(*payload, "items") : nullptr;
  if (items && items->is_array()) {
    for (const Json& element : *items) {
      if (!element.is_object()) continue;
      const std::string* id = string_member(element, "id");
      const std::string* item_wire = string_member(element, "sync_wire_id");
      const std::string* media = string_member(element, "media_name");
      // An item lacking one of these three strings gets no origin, but this does not keep it out
      // of the vault merge.
      if (!id || !item_wire || !media) continue;
      take(fsutil::safe_segment(*item_wire));
      take(fsutil::safe_segment(*media));
      state.item_origins[*id] = ItemOrigin{std::string(org_id), *item_wire, *media};
    }
  }
  take(save_sync_state(state));
}

// A received item that nothing holds any more: no collection, no client, no project, and its
// file in the shared-originals folder (a local import keeps its place in the vault).
bool orphaned(const ExploreItem& item, const fs::path& shared_root) {
  return item.collection_ids.empty() && !item.client_id && !item.project_id &&
         path_inside(shared_root, fs::path(item.path));
}

// Removes `collection_id` from every item for which `visit` is true, dropping the orphans;
// answers whether an id was removed.
template <class Visit>
bool release_items(ExploreVault& vault, std::string_view collection_id, const fs::path& shared_root,
                   Visit visit) {
  bool removed_any = false;
  std::vector<ExploreItem> kept;
  kept.reserve(vault.items.size());
  for (ExploreItem& item : vault.items) {
    // The orphan test is reached only by items that lose the id in this pass; one that was already
    // without collections stays. For example, releasing A turns {A, B} into {B} and keeps the
    // item, while {A} becomes empty and the item may be dropped.
    if (visit(item) && std::erase(item.collection_ids, collection_id) > 0) {
      removed_any = true;
      if (orphaned(item, shared_root)) continue;
    }
    kept.push_back(std::move(item));
  }
  vault.items = std::move(kept);
  return removed_any;
}

bool apply_delete(ExploreVault& vault, std::string_view local_collection_id) {
  bool changed = std::erase_if(vault.collections, [&](const ExploreCollection& c) {
                   return c.id == local_collection_id;
                 }) > 0;
  const fs::path shared_root = shared_originals_root();
  // Runs even when the collection entry was already gone, so leftover references to it are still
  // cleared. A repeated delete finds neither and writes nothing.
  if (release_items(vault, local_collection_id, shared_root, [](const ExploreItem&) { return true; }))
    changed = true;
  if (!changed) return false;
  take(save_vault_raw(vault));
  return true;
}

bool apply_upsert(ExploreVault& vault, const Json& payload) {
  const Json* collection_value = member(payload, "collection");
  auto read = json::from_value<ExploreCollection>(collection_value ? *collection_value : Json());
  // The vault is untouched here, but the journal may already hold the owner and origins, since the
  // bookkeeping is saved earlier.
  if (!read) return false;
  ExploreCollection incoming = std::move(*read);

  std::vector<ExploreItem> items;
  if (const Json* list = member(payload, "items"); list && list->is_array()) {
    items.reserve(list->size());
    for (const Json& element : *list) {
      if (auto item = json::from_value<ExploreItem>(element)) items.push_back(std::move(*item));
    }
  }

  // Taken before the first mutation, because the comparison at the end decides whether the file is
  // written.
  const Json before = vault_value(vault);

  // The views point into `items`, so the set must be used before the merge loop moves those items
  // away.
  std::unordered_set<std::string_view> incoming_ids;
  for (const ExploreItem& item : items) incoming_ids.insert(item.id);
  const fs::path shared_root = shared_originals_root();
  (void)release_items(vault, incoming.id, shared_root, [&](const ExploreItem& item) {
    // An item missing from the payload has left the collection: with a, b and c stored and a and c
    // received, b loses this id.
    return !incoming_ids.contains(item.id);
  });

  const auto known = std::find_if(vault.collections.begin(), vault.collections.end(),
                                  [&](const ExploreCollection& c) { return c.id == incoming.id; });
  if (known != vault.collections.end()) {
    // The project link is a local choice: it survives the overwrite by the received collection,
    // and a collection new here starts without one.
    std::optional<std::string> project = std::move(known->project_id);
    *known = incoming;
    known->project_id = std::move(project);
  } else {
    incoming.project_id.reset();
    vault.collections.insert(vault.collections.begin(), incoming);
  }

  // New items go to the front one by one, so the first match of an id is a new item before any
  // stored one; they are gathered in payload order and put in front reversed at the end.
  std::unordered_map<std::string_view, std::size_t> stored_at;
  stored_at.reserve(vault.items.size());
  // emplace keeps the first index for a repeated id, so the earliest stored item is the one
  // updated. The indices hold because `vault.items` is not resized until the loop has ended.
  for (std::size_t i = 0; i < vault.items.size(); ++i) stored_at.emplace(vault.items[i].id, i);
  std::vector<ExploreItem> fresh;
  // Owns its keys and stores indices, since the items are moved and `fresh` may reallocate as it
  // grows.
  std::unordered_map<std::string, std::size_t> fresh_at;
  for (ExploreItem& item : items) {
    ExploreItem* found = nullptr;
    // Looked up first so that an id repeated in the payload updates the item just gathered instead
    // of adding a second one.
    if (const auto f = fresh_at.find(item.id); f != fresh_at.end()) {
      found = &fresh[f->second];
    } else if (const auto s = stored_at.find(item.id); s != stored_at.end()) {
      found = &vault.items[s->second];
    }
    if (found) {
      if (std::find(found->collection_ids.begin(), found->collection_ids.end(), incoming.id) ==
          found->collection_ids.end())
        found->collection_ids.push_back(incoming.id);
      // A known item takes only tags and caption from the payload; its path, project and other
      // collections stay as they are here.
      found->tags = std::move(item.tags);
      found->caption = std::move(item.caption);
      continue;
    }
    // Project and collection ids sent with a new item are discarded; it starts in this collection
    // alone.
    item.project_id.reset();
    item.collection_ids = {incoming.id};
    fresh_at.emplace(item.id, fresh.size());
    fresh.push_back(std::move(item));
  }
  if (!fresh.empty()) {
    // Its keys view ids inside the items about to be moved, so they are dropped first.
    stored_at.clear();
    std::vector<ExploreItem> merged;
    merged.reserve(fresh.size() + vault.items.size());
    // With x and y new in that order and a stored, the result is y, x, a.
    std::move(fresh.rbegin(), fresh.rend(), std::back_inserter(merged));
    std::move(vault.items.begin(), vault.items.end(), std::back_inserter(merged));
    vault.items = std::move(merged);
  }

  // Compares whole values, so receiving the same change again leaves the file alone.
  if (vault_value(vault) == before) return false;
  take(save_vault_raw(vault));
  return true;
}

}  // namespace

bool apply_change_checked(std::string_view org_id, std::string_view wire_id, std::string_view op,
                          std::string_view local_collection_id, const std::optional<Json>& payload,
                          const std::function<void()>& check) {
  std::lock_guard lock(write_lock());
  SyncState state = take(read_sync_state());
  take(finish_pending_vault_write(state));
  if (check) check();
  // Saved before the vault is loaded, so a later vault error leaves these records in place.
  if (!org_id.empty()) record_bookkeeping(state, org_id, wire_id, local_collection_id, payload);
  ExploreVault vault = take(load_vault_raw());
  if (op == "delete") return apply_delete(vault, local_collection_id);
  if (op == "upsert" && payload) return apply_upsert(vault, *payload);
  return false;
}

std::expected<void, AppError> deliver_shared_blob_from_cache(const fs::path& cached,
                                                             std::string_view media_name,
                                                             std::string_view org_id,
                                                             std::string_view media_id) {
  const std::optional<fs::path> target = shared_blob_path(org_id, media_name);
  // Having no target path counts as success, not as an error.
  if (!target) return {};
  if (!media_id.empty()) return fsutil::copy_atomic(cached, *target);
  // Without a media id the cached copy may be older than a file already delivered: only a
  // missing or empty target takes it.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*target, ec);
  // `ec` must be tested first: on failure file_size returns the largest possible value, which
  // would make a missing target look filled.
  if (!ec && size > 0) return {};
  return fsutil::copy_atomic(cached, *target);
}

}  // namespace zorv::explore
