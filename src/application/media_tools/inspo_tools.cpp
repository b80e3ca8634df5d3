/*
 * Lists, searches and shows entries of the local Explore vault, and copies chosen ones onto a
 * project's board. The handlers check their arguments first, then load the vault afresh and work
 * on pointers or references into that copy, so it must stay alive and unchanged until the JSON is
 * built. Listing and searching share the filter, limit and entry shape. Sending works per id: a
 * bad entry becomes a skip with a reason, while the good ones are stored one by one and then
 * placed in a single board call.
 */
#include "media_tools/inspo_tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board_assets.hpp"
#include "core/error.hpp"
#include "core/image_header.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/vault_files.hpp"
#include "media_tools/upload.hpp"
#include "registry/projects.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "workspace/local_source.hpp"

namespace zorv::first_party_mcp::inspo_tools {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using explore::ExploreItem;

constexpr std::uint64_t kDefaultLimit = 24;
constexpr std::uint64_t kMaxLimit = 100;

constexpr std::string_view kListNote =
    "Local Inspo vault (imported files only). The hosted Explore wall the Inspo tab shows is "
    "explore_deal / explore_search. inspo_get fetches one vault entry; inspo_send_to_board pulls "
    "vault files onto a project's Board.";
constexpr std::string_view kSendNote =
    "Vault references were copied into the project's Assets and tiled onto its Board in one "
    "collision-free batch.";

// Writes an empty optional as null, so the key is present in the reply either way.
template <class T> Json or_null(const std::optional<T>& v) { return v ? Json(*v) : Json(); }

// The limit is clamped to 1..100 when it is a non-negative integer and is the default otherwise: 0
// gives 1, 500 gives 100, while -5, 7.5 and "10" give 24.
std::size_t limit_of(const Json& args) {
  if (!args.is_object()) return kDefaultLimit;
  const auto it = args.find("limit");
  if (it == args.end()) return kDefaultLimit;
  std::optional<std::uint64_t> n;
  if (it->is_number_unsigned()) n = it->get<std::uint64_t>();
  // is_number_integer also holds for unsigned values. One too large for int64 turns negative in
  // this test, so `n` keeps the value from the line above and is clamped to the maximum.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (!n) return kDefaultLimit;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, kMaxLimit));
}

// With a filter set, an entry that belongs to no project is left out as well; without one, every
// entry passes.
bool passes(const ExploreItem& item, const std::optional<std::string>& project) {
  return !project || (item.project_id && *item.project_id == *project);
}

// Newest first by created_at text; equal texts keep their order.
void newest_first(std::vector<const ExploreItem*>& items) {
  std::stable_sort(items.begin(), items.end(), [](const ExploreItem* a, const ExploreItem* b) {
    // The comparison is on strings, so it follows time as long as the stamps share one format and
    // zone.
    return a->created_at > b->created_at;
  });
}

Json entries_json(const std::vector<const ExploreItem*>& items, std::size_t limit) {
  Json out = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out.push_back(entry_json(*items[i]));
  return out;
}

explore::ExploreVault vault_or_throw() {
  auto vault = explore::load_vault();
  if (!vault) throw std::move(vault.error());
  return std::move(*vault);
}

// Ranks by the best field that contains the needle: name 4, tag 3, caption 2, source address 1,
// nothing 0. A word found in both name and caption scores 4, not 6. The fields are lower-cased
// here, so the caller must pass the needle lower-cased in the same way.
int rank_of(const ExploreItem& item, const std::string& needle) {
  auto holds = [&](std::string_view field) {
    return unicode::to_lower_full(field).find(needle) != std::string::npos;
  };
  if (holds(item.name)) return 4;
  for (const std::string& tag : item.tags) {
    if (holds(tag)) return 3;
  }
  if (holds(item.caption.value_or(""))) return 2;
  if (holds(item.source_url.value_or(""))) return 1;
  return 0;
}

// The extension of a final path component: the text after its last dot, when that dot is not
// the component's first character.
std::optional<std::string> extension_of(std::string_view component) {
  // "a.tar.gz" gives "gz" and ".png" gives none. A trailing dot gives an empty extension, which
  // still counts as present.
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(component.substr(dot + 1));
}

// Picks the file name to ask the intake for, borrowing the blob's extension when the entry's name
// has none. For a blob "ab.png", the name "poster" becomes "poster.png", "cat.jpg" stays as it is,
// and a blank name becomes "inspo-<id>.png".
std::string asset_name(const ExploreItem& item) {
  const std::string name(text::trim(item.name));
  const fs::path path(item.path);
  const auto path_ext =
      path.has_filename() ? extension_of(text::from_utf8_lossy(path.filename().native())) : std::nullopt;
  if (name.empty()) return "inspo-" + item.id + (path_ext ? "." + *path_ext : "");
  if (extension_of(name)) return name;
  return path_ext ? name + "." + *path_ext : name;
}

// One requested id that was not placed, with the reason shown to the caller.
struct Skip {
  std::string id;
  std::string reason;
};

// Ties a vault id to the file name the intake answered with, which need not be the one asked for;
// the board items are matched by this name later.
struct SavedEntry {
  std::string id;
  std::string filename;
};

std::string intake_refused(const ExploreItem& item, std::string_view why) {
  return "the image intake refused \"" + item.name + "\": " + std::string(why);
}

// For an Io error the bare system text is used, because intake_refused puts its own sentence
// around it; other errors give their full message.
std::string os_text(const AppError& e) {
  if (const auto* io = e.get<app_error::Io>()) return io->text;
  return e.message();
}

// The blob's bytes, or the skip reason. The entry's path comes from the vault, whose records
// arrive through imports, merged vault files and pulls: it is never opened as it stands. Only
// the vault's own image file that it names is read, opened beneath the vault's folders without
// following a link (open_vault_image), a regular file within the upload cap whose bytes read as
// an image. Any other path, in the application's own data or elsewhere, is refused.
std::expected<std::string, std::string> read_blob(const ExploreItem& item) {
  std::optional<explore::VaultFile> file = explore::open_vault_image(item.path);
  if (!file) return std::unexpected(intake_refused(item, "it is not a file kept in the Explore vault's own folders"));
  // Tested on the size known at opening, so an oversized file is refused before its bytes are read
  // into memory.
  if (file->size > kMaxUploadBytes) return std::unexpected(intake_refused(item, "it is larger than 200 MB"));
  workspace::OpenedSource source;
  // The descriptor moves into `source`, which owns it from here on. read_local_source takes a
  // descriptor together with its stat, hence the fstat on the open file and not on the path.
  source.fd = std::move(file->fd);
  if (::fstat(source.fd.get(), &source.st) != 0) {
    return std::unexpected(intake_refused(item, os_text(AppError::from_errno(errno))));
  }
  std::string bytes;
  // A throw would end the whole batch, so a read error is turned into the skip reason of this one
  // entry.
  try {
    bytes = workspace::read_local_source(source);
  } catch (const AppError& e) {
    return std::unexpected(intake_refused(item, os_text(e)));
  }
  // Tested again on what was read, since the file can grow after it was opened.
  if (bytes.size() > kMaxUploadBytes) return std::unexpected(intake_refused(item, "it is larger than 200 MB"));
  if (!image_header::read_image_header(bytes)) return std::unexpected(intake_refused(item, "it is not an image"));
  return bytes;
}

}  // namespace

Json entry_json(const ExploreItem& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["tags"] = entry.tags;
  out["caption"] = or_null(entry.caption);
  out["source"] = or_null(entry.source);
  out["sourceUrl"] = or_null(entry.source_url);
  out["colorHex"] = or_null(entry.color_hex);
  out["projectId"] = or_null(entry.project_id);
  // Tells whether the media is found on this machine; h_inspo_send_to_board skips an entry by the
  // same test.
  out["hasLocalMedia"] = explore::local_blob_path(entry).has_value();
  return out;
}

// The first key with a value decides, and a reference that fails to resolve throws instead of
// being ignored. None means no filter, so the whole vault is looked at; there is no fallback to a
// current project here.
std::optional<std::string> project_filter(const Json& args) {
  for (const std::string_view key : {"projectId", "project_id", "fileId", "filePath", "project"}) {
    if (const auto ref = arg_str(args, key)) return resolve_file_ref(*ref);
  }
  return std::nullopt;
}

Json h_inspo_list(const Json& args) {
  const auto project = project_filter(args);
  auto collection = arg_str(args, "collectionId");
  if (!collection) collection = arg_str(args, "collection_id");
  const std::size_t limit = limit_of(args);
  const explore::ExploreVault vault = vault_or_throw();

  // Pointers into vault.items save copying the entries for the sort; they hold because `vault` is
  // const and outlives them.
  std::vector<const ExploreItem*> kept;
  for (const ExploreItem& item : vault.items) {
    if (!passes(item, project)) continue;
    if (collection && std::find(item.collection_ids.begin(), item.collection_ids.end(), *collection) ==
                          item.collection_ids.end()) {
      continue;
    }
    kept.push_back(&item);
  }
  newest_first(kept);
  Json out = Json::object();
  out["entries"] = entries_json(kept, limit);
  // Entries returned after the limit, whereas "total" counts all matches: 30 matches with the
  // default limit give count 24 and total 30.
  out["count"] = out["entries"].size();
  out["total"] = kept.size();
  out["note"] = kListNote;
  return out;
}

Json h_inspo_search(const Json& args) {
  const auto query = arg_str(args, "query");
  if (!query) {
    throw AppError::client(400,
                           "missing_query: pass \"query\" \xE2\x80\x94 matched case-insensitively "
                           "over name, tags, caption and sourceUrl.");
  }
  const std::string needle = unicode::to_lower_full(*query);
  const auto project = project_filter(args);
  const std::size_t limit = limit_of(args);
  const explore::ExploreVault vault = vault_or_throw();

  std::vector<std::pair<int, const ExploreItem*>> hits;
  for (const ExploreItem& item : vault.items) {
    if (!passes(item, project)) continue;
    if (const int rank = rank_of(item, needle); rank > 0) hits.emplace_back(rank, &item);
  }
  // Rank decides first and the newer created_at breaks ties, so an old name match comes before a
  // new caption match. The stable sort leaves full ties in vault order.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->created_at > b.second->created_at;
  });
  std::vector<const ExploreItem*> ordered;
  ordered.reserve(hits.size());
  for (const auto& hit : hits) ordered.push_back(hit.second);
  Json out = Json::object();
  out["entries"] = entries_json(ordered, limit);
  out["count"] = out["entries"].size();
  out["total"] = ordered.size();
  // Echoes the query as it was read from the arguments, not the lower-cased needle.
  out["query"] = *query;
  return out;
}

Json h_inspo_get(const Json& args) {
  auto id = arg_str(args, "id");
  if (!id) id = arg_str(args, "itemId");
  if (!id) id = arg_str(args, "inspoId");
  if (!id) {
    throw AppError::client(
        400, "missing_id: pass the vault entry \"id\" (inspo_list / inspo_search show ids).");
  }
  const explore::ExploreVault vault = vault_or_throw();
  const auto found = std::find_if(vault.items.begin(), vault.items.end(),
                                  [&](const ExploreItem& item) { return item.id == *id; });
  if (found == vault.items.end()) {
    throw AppError::client(404, "No Inspo entry \"" + *id +
                                    "\" in the Explore vault. inspo_list shows every entry.");
  }
  const ExploreItem& item = *found;
  Json out = entry_json(item);
  out["category"] = or_null(item.category);
  out["hue"] = or_null(item.hue);
  // Reports just that a histogram exists; its values are not part of the reply.
  out["hasColorHist"] = item.color_hist && !item.color_hist->empty();
  out["width"] = or_null(item.width);
  out["height"] = or_null(item.height);
  out["sizeBytes"] = or_null(item.size_bytes);
  out["contentHash"] = or_null(item.content_hash);
  out["clientId"] = or_null(item.client_id);
  // A collection id that the vault no longer knows stays in the list with a null name, so the
  // entry's membership is still visible.
  Json collections = Json::array();
  for (const std::string& cid : item.collection_ids) {
    const auto c = std::find_if(vault.collections.begin(), vault.collections.end(),
                                [&](const explore::ExploreCollection& col) { return col.id == cid; });
    collections.push_back(Json{{"id", cid}, {"name", c == vault.collections.end() ? Json() : Json(c->name)}});
  }
  out["collections"] = std::move(collections);
  out["mirrorStatus"] = or_null(item.mirror_status);
  out["createdAt"] = item.created_at;
  out["updatedAt"] = or_null(item.updated_at);
  out["mediaName"] = explore::vault_relative_name(fs::path(item.path));
  return out;
}

// Throws for faults of the whole request (project, empty itemIds, vault), all checked before a
// file is stored. After that, trouble with a single id lands in `skipped` and the loop goes on.
// Repeated ids are not merged: each occurrence goes through the loop.
Json h_inspo_send_to_board(const Json& args) {
  const std::string project_id = resolve_project(args);
  const std::vector<std::string> ids = arg_str_array(args, "itemIds");
  if (ids.empty()) {
    throw AppError::client(400,
                           "missing_item_ids: pass \"itemIds\" \xE2\x80\x94 vault entry ids from "
                           "inspo_list / inspo_search.");
  }
  const types::Project project = registry::get_project(project_id);
  const explore::ExploreVault vault = vault_or_throw();

  std::vector<Skip> skipped;
  std::vector<SavedEntry> saved;
  for (const std::string& id : ids) {
    const auto found = std::find_if(vault.items.begin(), vault.items.end(),
                                    [&](const ExploreItem& item) { return item.id == id; });
    if (found == vault.items.end()) {
      skipped.push_back({id, "no such Inspo entry in the Explore vault (inspo_list shows every entry)"});
      continue;
    }
    const ExploreItem& item = *found;
    // Asked before read_blob so that media missing from this machine gets its own reason and not a
    // general refusal by the intake.
    const auto blob = explore::local_blob_path(item);
    if (!blob) {
      skipped.push_back({id, "the media blob for \"" + item.name + "\" is not on this machine \xE2\x80\x94 " +
                                 explore::vault_relative_name(fs::path(item.path)) +
                                 " is not downloaded locally"});
      continue;
    }
    const std::string name = asset_name(item);
    auto bytes = read_blob(item);
    if (!bytes) {
      skipped.push_back({id, std::move(bytes.error())});
      continue;
    }
    auto stored = intake_upload(project.id, name, *bytes, "image");
    if (!stored) {
      skipped.push_back({id, intake_refused(item, stored.error().message())});
      continue;
    }
    saved.push_back({id, std::move(stored->name)});
  }

  // All names go to the board in one call, which lets it lay the files out as one batch. The list
  // is empty when every id was skipped.
  std::vector<std::string> names;
  names.reserve(saved.size());
  for (const SavedEntry& entry : saved) names.push_back(entry.filename);
  // The intake has queued each file's upload already.
  const std::vector<board::BoardItem> items = board::add_existing_assets(project.id, names, false);

  Json placed = Json::array();
  for (const SavedEntry& entry : saved) {
    // Matched by file name, so the result does not depend on the order or number of items the
    // board returns. A file the board left out is reported as skipped, yet it stays in the
    // project's assets, because it was stored before this step.
    const auto item = std::find_if(items.begin(), items.end(), [&](const board::BoardItem& it) {
      return it.src && *it.src == entry.filename;
    });
    if (item == items.end()) {
      skipped.push_back({entry.id, "the board intake skipped the saved file"});
      continue;
    }
    placed.push_back(Json{{"inspoId", entry.id},
                          {"boardItemId", item->id},
                          {"filename", entry.filename},
                          {"x", item->x.value},
                          {"y", item->y.value}});
  }
  // Built last, because the placement loop above can still add skips.
  Json skips = Json::array();
  for (const Skip& s : skipped) skips.push_back(Json{{"inspoId", s.id}, {"reason", s.reason}});
  Json out = Json::object();
  out["fileId"] = project.id;
  out["fileName"] = project.title;
  out["placed"] = std::move(placed);
  out["skipped"] = std::move(skips);
  out["note"] = kSendNote;
  return out;
}

}  // namespace zorv::first_party_mcp::inspo_tools
