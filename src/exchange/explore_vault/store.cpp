#include "explore_vault/store.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_staged.hpp"
#include "sync/field_stamps.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;

namespace {

const auto& store_log() {
  static const auto l = log::logger("zorv_lib::explore_vault");
  return l;
}

// True when `root`'s components are a prefix of `path`'s; `rest` gets the components after it.
bool inside(const fs::path& root, const fs::path& path, fs::path* rest = nullptr) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  if (rest) {
    fs::path out;
    for (; p != path.end(); ++p) out /= *p;
    *rest = std::move(out);
  }
  return true;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> path_text(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return text::from_utf8_lossy(p->native());
}

AppError config(std::string_view text) { return AppError::config(std::string(text)); }

// The published value of one member item, and the upload that goes with it. Every media name of
// the journal must be a safe path segment or no later read of the journal succeeds, so an item
// whose id makes an unsafe name is refused here, before anything is written.
std::expected<nlohmann::json, AppError> published_item(const ExploreItem& item,
                                                       const CollectionOwner& owner,
                                                       const SyncState& state,
                                                       std::vector<NamedUpload>& uploads) {
  nlohmann::json v = json::to_value(item);
  std::string media = media_name_of(item);
  std::optional<fs::path> blob = shared_blob_path(owner.org_id, media);
  if (const auto origin = state.item_origins.find(item.id);
      origin != state.item_origins.end() && origin->second.org_id == owner.org_id) {
    v["id"] = origin->second.wire_id;
    media = origin->second.media_name;
    blob = shared_blob_path(owner.org_id, media);
  }
  v["path"] = path_text(blob).value_or("");
  v["thumb_path"] = nullptr;
  v["project_id"] = nullptr;
  if (auto ok = fsutil::safe_segment(media); !ok) return std::unexpected(std::move(ok.error()));
  v["media_name"] = media;
  uploads.push_back(NamedUpload{item.path, media});
  v["collection_ids"] = nlohmann::json::array({owner.wire_id});
  return v;
}

const ExploreCollection* first_with(const ExploreVault& vault, std::string_view id,
                                    bool shared_only) {
  for (const ExploreCollection& c : vault.collections) {
    if (c.id == id && (!shared_only || c.shared_with_org)) return &c;
  }
  return nullptr;
}

// The owner of a collection that has none recorded yet.
std::expected<CollectionOwner, AppError> derive_owner(const std::string& id,
                                                      const ExploreCollection& col,
                                                      const ExploreVault& stored) {
  if (id.size() >= 18 && id.starts_with("shared-collection-")) {
    return std::unexpected(config("Shared collection origin is unavailable; sync it again before editing"));
  }
  std::optional<std::string> org;
  if (col.project_id && !col.project_id->empty()) {
    try {
      const types::Registry reg = registry::load_registry();
      for (const types::Project& p : reg.projects) {
        if (p.id == *col.project_id) {
          org = p.org_id;
          break;
        }
      }
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  } else if (first_with(stored, id, true)) {
    return std::unexpected(config("Assign a workspace project before editing this older shared collection"));
  } else {
    auto settings = workspace::get_settings();
    if (!settings) return std::unexpected(std::move(settings.error()));
    org = settings->active_org_id;
  }
  if (!org || org->empty()) {
    return std::unexpected(config("Choose a workspace before sharing this collection"));
  }
  if (auto ok = fsutil::safe_segment(*org); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = fsutil::safe_segment(id); !ok) return std::unexpected(std::move(ok.error()));
  return CollectionOwner{*org, id};
}

// The items of each collection id in `wanted`, in vault order, each once: one pass over the
// items instead of one per collection.
using Members = std::unordered_map<std::string_view, std::vector<const ExploreItem*>>;
Members members_by_collection(const ExploreVault& vault, const std::set<std::string, std::less<>>& wanted) {
  Members out;
  if (wanted.empty()) return out;
  for (const ExploreItem& item : vault.items) {
    for (const std::string& id : item.collection_ids) {
      if (!wanted.contains(id)) continue;
      std::vector<const ExploreItem*>& list = out[id];
      if (list.empty() || list.back() != &item) list.push_back(&item);
    }
  }
  return out;
}

const std::vector<const ExploreItem*>& members_of(const Members& m, std::string_view id) {
  static const std::vector<const ExploreItem*> none;
  const auto it = m.find(id);
  return it == m.end() ? none : it->second;
}

// Whether the published value of collection `id` (collection_value) differs between the two
// vaults, compared as records: the same answer as comparing the JSON values, without building
// them for every shared collection of a large vault.
bool published_value_changed(const ExploreVault& a, const Members& am, const ExploreVault& b,
                             const Members& bm, std::string_view id) {
  const ExploreCollection* ca = first_with(a, id, true);
  const ExploreCollection* cb = first_with(b, id, true);
  if (!ca || !cb) return ca != cb;
  if (*ca != *cb) return true;
  const auto& ia = members_of(am, id);
  const auto& ib = members_of(bm, id);
  if (ia.size() != ib.size()) return true;
  for (std::size_t i = 0; i < ia.size(); ++i) {
    if (*ia[i] != *ib[i]) return true;
  }
  return false;
}

// Whether the journal on disk holds the staged vault as its pending write: a commit record that
// a write reported as failed may still have been renamed into place. The caller holds the lock,
// so a staged record there is its own.
bool commit_record_visible() {
  auto state = read_sync_state();
  return state && state->vault_staged;
}

// Reads the journal and finishes a pending vault write: the state every locked operation starts
// from.
std::expected<SyncState, AppError> journal_finished() {
  auto state = read_sync_state();
  if (!state) return state;
  if (auto ok = finish_pending_vault_write(*state); !ok) return std::unexpected(std::move(ok.error()));
  return state;
}

}  // namespace

fs::path explore_root() {
  const fs::path root = fsutil::data_root() / "explore";
  std::error_code ec;
  fsutil::create_private_dirs(root, ec);
  for (const char* sub : {"originals", "mirror", "packs"}) fsutil::create_private_dirs(root / sub, ec);
  return root;
}

fs::path vault_path() { return explore_root() / "vault.json"; }

std::expected<std::optional<ExploreVault>, AppError> load_vault_file(const fs::path& file) {
  auto loaded = fsutil::load_or_recover(
      file,
      [](std::string_view bytes) -> std::expected<ExploreVault, AppError> {
        auto read = json::from_text<ExploreVault>(bytes);
        if (!read) return std::unexpected(read.error().to_app_error());
        return std::move(*read);
      },
      [](const fs::path& copy, const AppError& reason) {
        store_log()->warn("the explore vault could not be read ({}); it was set aside as {} and "
                          "is read as empty",
                          reason.message(), text::from_utf8_lossy(copy.native()));
      });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) (*loaded)->version = 2;
  return std::move(*loaded);
}

std::expected<ExploreVault, AppError> load_vault_raw() {
  auto loaded = load_vault_file(vault_path());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded->value_or(ExploreVault{});
}

namespace {

// Text is handed on in pieces of about this size, so that a large vault is never held as one
// text beside its records.
constexpr std::size_t kTextPiece = std::size_t{4} << 20;

// Appends the pretty text of a value written at the top level as it stands nested `indent`
// deeper: the writer's layout differs only by the indentation after each line break (a line
// break never occurs inside a JSON string).
void append_indented(std::string& out, std::string_view pretty, std::string_view indent) {
  std::size_t start = 0;
  for (std::size_t nl = pretty.find('\n'); nl != std::string_view::npos; nl = pretty.find('\n', start)) {
    out.append(pretty.substr(start, nl + 1 - start));
    out.append(indent);
    start = nl + 1;
  }
  out.append(pretty.substr(start));
}

// The vault file's text of `vault` (version 2, pretty, byte for byte as json::to_pretty writes
// the record), handed to `piece` a few MiB at a time; the first error of `piece` ends it. With
// `compact`, the compact text of the same document is appended there from each record's pretty
// text as it is written (json::compact_of_pretty), instead of a second write of every record.
template <class Piece>
std::expected<void, AppError> write_vault_text(const ExploreVault& vault, Piece&& piece,
                                               std::string* compact = nullptr) {
  std::string buf = "{\n  \"version\": 2,";
  if (compact) compact->append("{\"version\":2,");
  std::expected<void, AppError> ok;
  const auto list = [&](std::string_view key, const auto& records, bool last) {
    buf += "\n  \"";
    buf += key;
    buf += "\": ";
    if (compact) {
      *compact += '"';
      compact->append(key);
      compact->append("\":[");
    }
    if (records.empty()) {
      buf += "[]";
    } else {
      buf += '[';
      for (std::size_t i = 0; i < records.size() && ok; ++i) {
        buf += i ? ",\n    " : "\n    ";
        const std::string pretty = json::to_pretty(records[i]);
        append_indented(buf, pretty, "    ");
        if (compact) {
          if (i) *compact += ',';
          compact->append(json::compact_of_pretty(pretty));
        }
        if (buf.size() >= kTextPiece) {
          ok = piece(std::string_view(buf));
          buf.clear();
        }
      }
      buf += "\n  ]";
    }
    if (compact) *compact += ']';
    if (!last) {
      buf += ',';
      if (compact) *compact += ',';
    }
  };
  list("items", vault.items, false);
  list("collections", vault.collections, false);
  list("saved_searches", vault.saved_searches, true);
  if (!ok) return ok;
  buf += "\n}";
  if (compact) *compact += '}';
  return piece(std::string_view(buf));
}

// A little more than the size of `vault`'s compact text, from the texts of up to 256 items
// spread over the vault: room reserved for an answer so that it is written in place, never
// copied to a larger buffer as it grows (what is reserved and not written is never touched, so
// it costs address space, not memory).
std::size_t compact_size_estimate(const ExploreVault& vault) {
  std::size_t size = 4096;
  for (const ExploreCollection& c : vault.collections) size += json::to_compact(c).size() + 1;
  for (const ExploreSavedSearch& s : vault.saved_searches) size += json::to_compact(s).size() + 1;
  const std::size_t n = vault.items.size();
  if (n == 0) return size;
  const std::size_t samples = std::min<std::size_t>(n, 256);
  std::size_t sampled = 0;
  for (std::size_t k = 0; k < samples; ++k) sampled += json::to_compact(vault.items[k * n / samples]).size() + 1;
  return size + sampled * n / samples * 5 / 4;
}

// Writes the vault file's text of `vault` to a staged file for `target` and commits it (with the
// backup of save_with_backup when `backup`).
std::expected<void, AppError> write_vault_file(const fs::path& target, const ExploreVault& vault,
                                               bool backup, std::string* compact = nullptr) {
  auto staged = fsutil::StagedFile::start(target, backup);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto ok = write_vault_text(
          vault, [&](std::string_view text) { return staged->write({text}); }, compact);
      !ok) {
    return ok;
  }
  return staged->commit();
}

}  // namespace

std::string vault_file_text(const ExploreVault& vault) {
  std::string out;
  (void)write_vault_text(vault, [&](std::string_view text) -> std::expected<void, AppError> {
    out.append(text);
    return {};
  });
  return out;
}

std::string vault_answer_text(const ExploreVault& vault) {
  std::string out;
  out.reserve(compact_size_estimate(vault));
  out += "{\"version\":";
  out += std::to_string(vault.version);
  const auto list = [&](std::string_view key, const auto& records) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i) out += ',';
      out += json::to_compact(records[i]);
    }
    out += ']';
  };
  list("items", vault.items);
  list("collections", vault.collections);
  list("saved_searches", vault.saved_searches);
  out += '}';
  return out;
}

std::expected<void, AppError> save_vault_raw(const ExploreVault& vault) {
  return write_vault_file(vault_path(), vault, true);
}

fs::path staged_vault_path() { return explore_root() / "vault.json.next"; }

std::expected<void, AppError> stage_vault(const ExploreVault& vault, std::string* answer) {
  if (answer) answer->clear();
  if (!answer || vault.version != 2) return write_vault_file(staged_vault_path(), vault, false);
  answer->reserve(compact_size_estimate(vault));
  auto ok = write_vault_file(staged_vault_path(), vault, false, answer);
  if (!ok) answer->clear();
  return ok;
}

std::expected<void, AppError> install_staged_vault() {
  const fs::path staged = staged_vault_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(staged, ec))) return {};
  return fsutil::rename_with_backup(staged, vault_path());
}

void discard_staged_vault() {
  std::error_code ec;
  fs::remove(staged_vault_path(), ec);
}

StoredView stored_view_of(const ExploreVault& stored) {
  StoredView view;
  view.shared.version = stored.version;
  view.shared.collections = stored.collections;
  for (const ExploreItem* item : shared_slice(stored).second) view.shared.items.push_back(*item);
  return view;
}

std::mutex& write_lock() {
  static std::mutex mu;
  return mu;
}

std::expected<ExploreVault, AppError> load_vault() {
  auto write = account_boundary::begin_current_write();
  if (!write) return std::unexpected(std::move(write.error()));
  std::lock_guard lock(write_lock());
  auto state = read_sync_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto ok = finish_pending_vault_write(*state); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return load_vault_raw();
}

std::expected<void, AppError> save_vault_queued(const ExploreVault& vault) {
  auto write = account_boundary::begin_current_write();
  if (!write) return std::unexpected(std::move(write.error()));
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  std::lock_guard lock(write_lock());
  if (auto state = journal_finished(); !state) return std::unexpected(std::move(state.error()));
  return commit_vault_locked(vault);
}

namespace {

// The commit of `vault` against the stored vault's collections and shared members (`stored`)
// and the stored items that the change removed or re-filed (`replaced`).
std::expected<void, AppError> commit_against(const ExploreVault& vault, const ExploreVault& stored_view,
                                             std::span<const ExploreItem> replaced, std::string* answer) {
  const ExploreVault* stored = &stored_view;
  auto read = read_sync_state();
  if (!read) return std::unexpected(std::move(read.error()));
  SyncState state = std::move(*read);

  std::set<std::string> ids;
  // Members are compared only for collections shared on both sides (published_value_changed).
  std::set<std::string, std::less<>> shared_ids;
  for (const ExploreCollection& c : stored->collections) {
    ids.insert(c.id);
    if (c.shared_with_org) shared_ids.insert(c.id);
  }
  for (const ExploreCollection& c : vault.collections) {
    ids.insert(c.id);
    if (c.shared_with_org) shared_ids.insert(c.id);
  }
  const Members stored_members = members_by_collection(*stored, shared_ids);
  const Members new_members = members_by_collection(vault, shared_ids);
  for (const std::string& id : ids) {
    if (!published_value_changed(*stored, stored_members, vault, new_members, id)) continue;
    const ExploreCollection* col = first_with(vault, id, false);
    if (!col) col = first_with(*stored, id, false);

    CollectionOwner owner;
    if (const auto known = state.owners.find(id); known != state.owners.end()) {
      owner = known->second;
    } else {
      auto derived = derive_owner(id, *col, *stored);
      if (!derived) return std::unexpected(std::move(derived.error()));
      owner = std::move(*derived);
    }
    state.owners[id] = owner;

    CollectionIntent intent{id, owner, nullptr, {}};
    if (const ExploreCollection* shared = first_with(vault, id, true)) {
      ExploreCollection wire = *shared;
      wire.id = owner.wire_id;
      nlohmann::json items = nlohmann::json::array();
      for (const ExploreItem* item : members_of(new_members, id)) {
        auto published = published_item(*item, owner, state, intent.uploads);
        if (!published) return std::unexpected(std::move(published.error()));
        items.push_back(std::move(*published));
      }
      intent.payload = nlohmann::json{{"collection", json::to_value(wire)}, {"items", std::move(items)}};
    }
    std::erase_if(state.pending, [&](const CollectionIntent& i) { return i.local_id == id; });
    state.pending.push_back(std::move(intent));
  }

  // The commit record: the journal holding the new vault and the copies it leaves unnamed. Once a
  // reader sees it the edit has happened (every later operation finishes it), so from here on an
  // error is logged and the edit answered as done; before it, the old vault is what every reader
  // sees and the error is answered.
  // The new vault is written once, ahead of the record, to the staged file; the record names it
  // and finishing renames it over the vault file.
  sync::field_stamps::note_local_mutation();
  if (auto staged = stage_vault(vault, answer); !staged) return staged;
  state.vault.reset();
  state.vault_staged = true;
  // The copies an import placed are the new vault's once its record stands: they leave the
  // list with it.
  state.copies_in_flight = copies_named_by_none(vault, state.copies_in_flight);
  for (std::string& path : copies_left_unnamed(replaced, vault)) {
    if (std::find(state.originals_to_delete.begin(), state.originals_to_delete.end(), path) ==
        state.originals_to_delete.end()) {
      state.originals_to_delete.push_back(std::move(path));
    }
  }
  if (auto ok = save_sync_state(state); !ok) {
    if (!commit_record_visible()) {
      discard_staged_vault();
      if (answer) answer->clear();
      return ok;
    }
    store_log()->warn("explore vault change recorded although its journal write reported: {}",
                      ok.error().message());
  }
  if (auto finished = finish_pending_vault_write(state, &vault); !finished) {
    store_log()->warn("explore vault change recorded; the next vault operation writes it: {}",
                      finished.error().message());
    return {};
  }
  // The edit stands once both files are written; the intents are durable and every sync pass
  // publishes them, so a publication that fails now (media sync's queue busy) is only told.
  if (auto published = publish_pending_locked(state); !published) {
    store_log()->warn("explore vault saved; publication of shared collections deferred: {}",
                      published.error().message());
  }
  return {};
}

}  // namespace

std::expected<void, AppError> commit_vault_locked(const ExploreVault& vault) {
  auto stored = load_vault_raw();
  if (!stored) return std::unexpected(std::move(stored.error()));
  return commit_against(vault, *stored, stored->items, nullptr);
}

std::expected<void, AppError> commit_vault_locked(const ExploreVault& vault, const StoredView& before,
                                                  std::string* answer) {
  return commit_against(vault, before.shared, before.replaced, answer);
}

std::string media_name_of(const ExploreItem& item) {
  std::string name = std::string(kMediaPrefix) + item.id;
  const fs::path ext = fs::path(item.path).filename().extension();
  const std::string e = ext.native().size() > 1 ? ext.native().substr(1) : std::string();
  if (!e.empty() && text::is_valid_utf8(e)) name += "." + ascii_lower(e);
  return name;
}

std::optional<fs::path> local_blob_path(const ExploreItem& item) {
  const fs::path p(item.path);
  if (regular_file(p)) return p;
  if (p.is_absolute()) return std::nullopt;
  fs::path joined = explore_root() / p;
  if (regular_file(joined)) return joined;
  return std::nullopt;
}

std::string vault_relative_name(const fs::path& path) {
  fs::path rest;
  if (inside(explore_root(), path, &rest)) {
    std::string out = text::from_utf8_lossy(rest.native());
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }
  if (path.is_absolute()) return text::from_utf8_lossy(path.filename().native());
  return text::from_utf8_lossy(path.native());
}

fs::path shared_originals_root() { return explore_root() / "originals" / "shared"; }

bool path_inside(const fs::path& root, const fs::path& path) { return inside(root, path); }

std::optional<fs::path> shared_originals_dir(std::string_view org_id) {
  if (text::trim(org_id).empty()) return std::nullopt;
  return shared_originals_root() / sha256_bytes(org_id).substr(0, 32);
}

std::optional<fs::path> shared_blob_path(std::string_view org_id, std::string_view media_name) {
  if (media_name.size() <= kMediaPrefix.size() || !media_name.starts_with(kMediaPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = media_name.substr(kMediaPrefix.size());
  if (!fsutil::safe_segment(rest)) return std::nullopt;
  auto dir = shared_originals_dir(org_id);
  if (!dir) return std::nullopt;
  return *dir / rest;
}

std::optional<fs::path> publishable_upload(std::string_view path) {
  auto file = open_vault_image(path);
  if (!file) return std::nullopt;
  return std::move(file->path);
}

std::string sha256_bytes(std::span<const std::uint8_t> bytes) { return hash::sha256_hex(bytes); }
std::string sha256_bytes(std::string_view bytes) { return hash::sha256_hex(bytes); }

std::string now_iso() { return timefmt::now_rfc3339(); }

}  // namespace zorv::explore
