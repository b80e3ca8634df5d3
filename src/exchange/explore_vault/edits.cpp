/*
 * Turns each front end change into one read, change and commit cycle over the stored vault. The
 * public operations are thin: each hands edit_vault a lambda that edits the vault in memory, and
 * edit_vault holds the account write and both locks from before the read until after the commit,
 * so edits made through it cannot overwrite one another. An error from the lambda returns before
 * the commit, and the edited copy is simply dropped. Patch values come as loose JSON, so the
 * helpers at the top decide per field whether an unusable value is ignored or clears the field.
 */
#include "explore_vault/edits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;

namespace {

// A JSON number as a finite f32: nothing for another value, or one whose nearest f32 is
// infinite (an infinity would be written as null, and the vault file would no longer read).
std::optional<float> finite_f32(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const auto f = static_cast<float>(v.get<double>());
  // 1e39 is a finite double but lies above the largest f32, about 3.4e38, so it turns infinite in
  // the cast and is refused here.
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// A non-negative JSON integer that fits 32 bits.
std::optional<std::uint32_t> u32_of(const nlohmann::json& v) {
  // Unsigned has to be tested first: is_number_integer is true for unsigned values as well, and a
  // huge one read as int64 would come out wrong. The parser stores non-negative integers as
  // unsigned; the signed branch serves values built in code. 5.0 is a float and gives nothing.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// A text field that a string sets and any other value present clears.
void set_or_clear(const nlohmann::json& patch, const char* key, std::optional<std::string>& field) {
  const auto it = patch.find(key);
  // A missing key leaves the field alone, while {"caption": null} and {"caption": 5} both clear
  // it.
  if (it == patch.end()) return;
  if (it->is_string()) {
    field = it->get<std::string>();
  } else {
    field.reset();
  }
}

// Leaves the item's path and content hash alone, so patch_item has no stored copy to report in
// `replaced`. A value of the wrong type keeps the old list, name or number, but clears a text
// field that goes through set_or_clear.
void apply_patch(ExploreItem& item, const nlohmann::json& patch) {
  if (!patch.is_object()) return;
  const auto at = [&](const char* key) -> const nlohmann::json* {
    const auto it = patch.find(key);
    return it == patch.end() ? nullptr : &*it;
  };
  // json_string_list answers an empty list for a value that is no array, so without the is_array
  // test {"tags": null} would wipe the tags. An empty array does clear them.
  if (const auto* v = at("tags"); v && v->is_array()) item.tags = json_string_list(*v);
  if (const auto* v = at("name"); v && v->is_string()) item.name = v->get<std::string>();
  set_or_clear(patch, "caption", item.caption);
  set_or_clear(patch, "category", item.category);
  set_or_clear(patch, "client_id", item.client_id);
  set_or_clear(patch, "project_id", item.project_id);
  if (const auto* v = at("hue")) {
    if (auto f = finite_f32(*v)) item.hue = *f;
  }
  set_or_clear(patch, "color_hex", item.color_hex);
  // Unusable elements are dropped, not replaced by zero: [0.5, "x", 0.25] becomes a list of two.
  // The list is built aside and then takes the place of the whole old histogram.
  if (const auto* v = at("color_hist"); v && v->is_array()) {
    std::vector<float> hist;
    for (const nlohmann::json& e : *v) {
      if (auto f = finite_f32(e)) hist.push_back(*f);
    }
    item.color_hist = std::move(hist);
  }
  if (const auto* v = at("collection_ids"); v && v->is_array()) item.collection_ids = json_string_list(*v);
  if (const auto* v = at("width")) {
    if (auto n = u32_of(*v)) item.width = *n;
  }
  if (const auto* v = at("height")) {
    if (auto n = u32_of(*v)) item.height = *n;
  }
  set_or_clear(patch, "thumb_path", item.thumb_path);
}

// A known id is replaced where it stands, so the order of the list holds; a new one goes to the
// front.
template <class Record>
void upsert_by_id(std::vector<Record>& list, Record record) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == record.id; });
  if (it != list.end()) {
    *it = std::move(record);
  } else {
    list.insert(list.begin(), std::move(record));
  }
}

// The id set starts with the local ids and grows with each record taken, so repeats inside the
// import fall out too: local {a} with imported {a, b, b} gains one b, the first.
template <class Record>
void append_new_by_id(std::vector<Record>& local, std::vector<Record>& imported) {
  std::set<std::string> ids;
  for (const Record& r : local) ids.insert(r.id);
  for (Record& r : imported) {
    if (ids.insert(r.id).second) local.push_back(std::move(r));
  }
}

}  // namespace

std::expected<ExploreVault, AppError> edit_vault(const VaultChange& change, const AfterCommit& after_commit,
                                                std::string* answer) {
  auto write = account_boundary::begin_current_write();
  if (!write) return std::unexpected(std::move(write.error()));
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  std::lock_guard lock(write_lock());
  auto state = read_sync_state();
  if (!state) return std::unexpected(std::move(state.error()));
  // An earlier write that was left pending is finished before the load, so the change starts from
  // the vault which that write leaves behind.
  if (auto ok = finish_pending_vault_write(*state); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto vault = load_vault_raw();
  if (!vault) return vault;
  // Only what the commit compares is kept of the vault as read, not a second whole copy.
  StoredView before = stored_view_of(*vault);
  // `change` edits the vault in place, which is why the view for the commit is taken before it
  // runs.
  if (auto changed = change(*vault, before.replaced); !changed) {
    return std::unexpected(std::move(changed.error()));
  }
  if (auto committed = commit_vault_locked(*vault, before, answer); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  // Builds the text here only if the commit has left none.
  if (answer && answer->empty()) *answer = vault_answer_text(*vault);
  if (after_commit) after_commit(*vault);
  return vault;
}

std::vector<std::string> json_string_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const nlohmann::json& e : value) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<ExploreVault, AppError> patch_item(std::string_view id, const nlohmann::json& patch, std::string* answer) {
  return edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>&) -> std::expected<void, AppError> {
    const auto it = std::find_if(vault.items.begin(), vault.items.end(),
                                 [&](const ExploreItem& i) { return i.id == id; });
    if (it == vault.items.end()) return std::unexpected(AppError::config("explore item not found"));
    apply_patch(*it, patch);
    // Renewed even if the patch touched no field, as with an empty object.
    it->updated_at = now_iso();
    return {};
  }, {}, answer);
}

std::expected<ExploreVault, AppError> remove_item(std::string_view id, std::string* answer) {
  // The commit lists the removed item's original (and mirror copy) for deletion with its record
  // and deletes it once the vault is written: only a regular file beneath "originals" or
  // "mirror", reached without a link, that no remaining item names or shares the hash of.
  return edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>& replaced) -> std::expected<void, AppError> {
    // The item is moved into `replaced` while it is being erased, because the commit finds copies
    // that lost their owner only through that list. An unknown id removes nothing, is no error,
    // and the commit still runs.
    std::erase_if(vault.items, [&](ExploreItem& i) {
      if (i.id != id) return false;
      replaced.push_back(std::move(i));
      return true;
    });
    return {};
  }, {}, answer);
}

std::expected<ExploreVault, AppError> upsert_collection(ExploreCollection col, std::string* answer) {
  return edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>&) -> std::expected<void, AppError> {
    // The record can be moved out of the capture because edit_vault calls the change once.
    upsert_by_id(vault.collections, std::move(col));
    return {};
  }, {}, answer);
}

std::expected<ExploreVault, AppError> delete_collection(std::string_view id, std::string* answer) {
  return edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>&) -> std::expected<void, AppError> {
    std::erase_if(vault.collections, [&](const ExploreCollection& c) { return c.id == id; });
    // Items refer to collections by id, so the id leaves them in the same commit; otherwise they
    // would point at a collection that is gone.
    for (ExploreItem& item : vault.items) std::erase(item.collection_ids, std::string(id));
    return {};
  }, {}, answer);
}

std::expected<ExploreVault, AppError> upsert_saved_search(ExploreSavedSearch ss, std::string* answer) {
  return edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>&) -> std::expected<void, AppError> {
    upsert_by_id(vault.saved_searches, std::move(ss));
    return {};
  }, {}, answer);
}

std::expected<ExploreVault, AppError> delete_saved_search(std::string_view id, std::string* answer) {
  return edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>&) -> std::expected<void, AppError> {
    // An unknown id is no error: the vault is committed and answered as it stands.
    std::erase_if(vault.saved_searches, [&](const ExploreSavedSearch& s) { return s.id == id; });
    return {};
  }, {}, answer);
}

std::expected<ExploreVault, AppError> merge_imported_vault(ExploreVault imported, std::string* answer) {
  return edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>&) -> std::expected<void, AppError> {
    std::set<std::string> hashes;
    std::set<std::string> paths;
    for (const ExploreItem& i : vault.items) {
      // An item without a content hash is known by its path alone.
      if (i.content_hash) hashes.insert(*i.content_hash);
      paths.insert(i.path);
    }
    for (ExploreItem& i : imported.items) {
      // Both sets already hold the local items and take in the imported ones as they pass, so a
      // picture listed twice in the import is added once. Accepted items keep their order and
      // follow the local ones.
      if (i.content_hash && !hashes.insert(*i.content_hash).second) continue;
      if (!paths.insert(i.path).second) continue;
      vault.items.push_back(std::move(i));
    }
    append_new_by_id(vault.collections, imported.collections);
    append_new_by_id(vault.saved_searches, imported.saved_searches);
    return {};
  }, {}, answer);
}

}  // namespace zorv::explore
