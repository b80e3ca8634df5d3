/*
 * Keeps the organisation rows of the registry and the one picture file each may have. Row changes
 * load a fresh registry under the ownership lock, edit that copy and save it, so an exception
 * before the save leaves the stored rows as they were. Creating, joining, renaming and restyling
 * hand the changed row to the sync outbox after the lock is gone, whereas deletion sends none.
 * Picture writes take the same lock, which keeps them from crossing a deletion.
 */
#include "registry/orgs.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

using internal::check;
using types::Org;

// The order matters: org_picture answers the first of these that exists.
constexpr std::array<std::string_view, 5> kPictureExtensions = {"png", "jpg", "jpeg", "webp",
                                                                "gif"};
constexpr std::array<std::string_view, 6> kShapes = {"nub",   "sun",   "boxy",
                                                     "round", "cloud", "organic"};

AppError org_name_required() { return AppError::client(400, "Workspace name required"); }
AppError id_required() { return AppError::client(400, "Workspace id required"); }
AppError not_found() { return AppError::client(404, "Workspace not found"); }

// The pointer goes into r.orgs, so adding or erasing rows makes it invalid.
Org* find_org(types::Registry& r, std::string_view id) {
  auto it = std::find_if(r.orgs.begin(), r.orgs.end(), [&](const Org& o) { return o.id == id; });
  return it == r.orgs.end() ? nullptr : &*it;
}

// A fresh id that no organisation of the registry holds yet.
std::string new_org_id(const types::Registry& r) {
  for (;;) {
    std::string id = ids::short_id();
    if (std::none_of(r.orgs.begin(), r.orgs.end(), [&](const Org& o) { return o.id == id; })) {
      return id;
    }
  }
}

void enqueue(const Org& org) { neighbours().outbox->enqueue_org_upsert(org); }

// The one form of an organisation id at every entry: trimmed, not blank, and usable as a folder
// name. "abc " names the organisation stored as "abc".
std::string org_key(std::string_view id) {
  std::string key(text::trim(id));
  if (key.empty()) throw id_required();
  internal::check_store_id(key);
  return key;
}

}  // namespace

Org create_org(std::string_view name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) throw org_name_required();
  Org org;
  {
    // One lock spans load to save. Two creations at once would otherwise both miss the other's
    // name and id, and the later save would drop the earlier row.
    RegistryOwnership lock = lock_registry_ownership();
    types::Registry reg = load_registry();
    std::vector<std::string> names;
    names.reserve(reg.orgs.size());
    for (const Org& o : reg.orgs) names.push_back(o.name);
    org.id = new_org_id(reg);
    org.name = fsutil::unique_display_name(trimmed, names);
    org.created_at = timefmt::now_rfc3339();
    reg.orgs.push_back(org);
    save_registry(reg);
  }
  append_activity(org.id, "org.created", "org", org.id, "Created workspace " + org.name);
  enqueue(org);
  return org;
}

// Unlike create_org, this takes the trimmed name as it is, so two organisations may end up sharing
// one.
void rename_org(std::string_view raw_id, std::string_view name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) throw org_name_required();
  const std::string id = org_key(raw_id);
  Org renamed;
  {
    RegistryOwnership lock = lock_registry_ownership();
    types::Registry reg = load_registry();
    Org* row = find_org(reg, id);
    if (!row) throw not_found();
    row->name = trimmed;
    // Copied out because row points into reg, which ends with this block, while the outbox needs
    // the row after the lock is released.
    renamed = *row;
    save_registry(reg);
  }
  append_activity(id, "org.renamed", "org", id, "Renamed workspace to " + trimmed);
  enqueue(renamed);
}

Org join_org(std::string_view id, std::string_view name) {
  const std::string trimmed_id = org_key(id);
  Org org;
  {
    RegistryOwnership lock = lock_registry_ownership();
    types::Registry reg = load_registry();
    // Joining again is harmless: the given name is ignored, and nothing is saved, logged or
    // queued.
    if (const Org* existing = find_org(reg, trimmed_id)) return *existing;
    const std::string trimmed_name(text::trim(name));
    org.id = trimmed_id;
    org.name = trimmed_name.empty() ? "Shared workspace" : trimmed_name;
    org.created_at = timefmt::now_rfc3339();
    reg.orgs.push_back(org);
    save_registry(reg);
  }
  append_activity(org.id, "org.joined", "org", org.id, "Joined workspace " + org.name);
  enqueue(org);
  return org;
}

void delete_org(std::string_view id) {
  const std::string trimmed = org_key(id);
  // Held to the end of the function, so set_org_picture cannot recreate the folder between the
  // save and its removal.
  RegistryOwnership lock = lock_registry_ownership();
  types::Registry reg = load_registry();
  if (std::erase_if(reg.orgs, [&](const Org& o) { return o.id == trimmed; }) == 0)
    throw not_found();
  // Saved before the folder goes: if this throws, the organisation still has its row and its
  // picture. After it the deletion stands, so a folder that cannot be removed is only logged.
  save_registry(reg);
  // The organisation's own folder holds only its picture; nothing names it any more.
  std::error_code removed;
  fs::remove_all(org_dir(trimmed), removed);
  if (removed) log::logger("projects")->warn("cannot remove the folder of workspace {}: {}",
                                              trimmed, removed.message());
  append_activity(trimmed, "org.deleted", "org", trimmed, "Removed workspace from this computer");
}

std::vector<Org> list_orgs() { return load_registry_shared()->orgs; }

// Checks the registry passed in, so a caller already inside its own load and save cycle tests the
// rows it will save. A blank id gets the 404 as well, not the 400 that org_key throws.
std::string require_known_org(const types::Registry& registry, std::string_view org_id) {
  std::string id(text::trim(org_id));
  const bool known = std::any_of(registry.orgs.begin(), registry.orgs.end(),
                                 [&](const Org& o) { return o.id == id; });
  if (!known) throw AppError::client(404, "Workspace " + id + " not found");
  return id;
}

Org set_org_avatar(std::string_view id, std::string_view shape, std::string_view palette) {
  const std::string trimmed_id = org_key(id);
  const std::string s(text::trim(shape));
  const std::string p(text::trim(palette));
  const bool known_shape = std::find(kShapes.begin(), kShapes.end(), s) != kShapes.end();
  // Matching is case-sensitive, so "Sun" is refused. "dither-" is itself 7 bytes, which makes the
  // bare prefix the shortest palette accepted.
  if (!known_shape || p.size() < 7 || p.size() > 64 || !p.starts_with("dither-")) {
    throw AppError::client(400, "Unknown workspace look");
  }
  Org org;
  {
    RegistryOwnership lock = lock_registry_ownership();
    types::Registry reg = load_registry();
    Org* row = find_org(reg, trimmed_id);
    if (!row) throw not_found();
    row->avatar = types::WorkspaceAvatar{s, p};
    org = *row;
    save_registry(reg);
  }
  enqueue(org);
  return org;
}

// org_key runs here too, so no path is built from an unchecked id, and "abc " leads to the folder
// of "abc".
fs::path org_dir(std::string_view id) { return fsutil::data_root() / "orgs" / org_key(id); }

std::optional<std::string> org_picture(std::string_view id) {
  fs::path dir;
  try {
    dir = org_dir(id);
  } catch (const AppError&) {
    return std::nullopt;
  }
  for (std::string_view ext : kPictureExtensions) {
    const fs::path file = dir / ("picture." + std::string(ext));
    std::error_code ec;
    if (fs::exists(file, ec)) return internal::path_text(file);
  }
  return std::nullopt;
}

std::string set_org_picture(std::string_view raw_id, std::string_view file_name,
                            std::span<const std::uint8_t> bytes) {
  // The name is checked first, before anything is recorded or written, although only its extension
  // is used.
  check(fsutil::safe_segment(file_name));
  const std::string id = org_key(raw_id);
  const fs::path dir = org_dir(id);
  const std::size_t dot = file_name.rfind('.');
  // "photo.JPEG" gives "jpeg" and "a.b.gif" gives "gif". Without a dot the whole name is tried, so
  // "jpg" gives "jpg" while "photo" falls back to "png". The bytes are not inspected or converted.
  std::string ext = text::to_ascii_lowercase(
      dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) ==
      kPictureExtensions.end()) {
    ext = "png";
  }
  const fs::path file = dir / ("picture." + ext);
  // The upload is recorded before the registry lock and the write, and queued after both.
  const std::shared_ptr<MediaUploads> uploads = neighbours().uploads;
  auto upload = uploads->prepare_upload_for_scope(id, file);
  if (!upload) throw std::move(upload.error());
  // Held while the picture is written, so that a deletion cannot slip in between.
  RegistryOwnership lock = lock_registry_ownership();
  {
    types::Registry reg = load_registry();
    // Checked under the lock, since the organisation may have been deleted while the upload was
    // being recorded. The record is discarded because no file will follow it.
    if (!find_org(reg, id)) {
      upload->discard();
      throw not_found();
    }
  }
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) {
    upload->discard();
    throw AppError::from_error_code(ec);
  }
  // A failed write leaves the record to be settled by what reached the disk, once the lock is
  // gone (it goes first).
  check(fsutil::write_atomic(
      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // The new picture lands before the others go, so a crash in between leaves one of them.
  for (std::string_view other : kPictureExtensions) {
    // Needed because a leftover picture.png would be answered ahead of a new picture.gif. A failed
    // removal does not fail the call, as the new picture is already in place.
    if (other != ext) (void)fsutil::remove_file_durable(dir / ("picture." + std::string(other)));
  }
  { RegistryOwnership released = std::move(lock); }
  // publish_upload is noexcept, so once the picture is written, trouble with queueing cannot turn
  // the call into a failure.
  uploads->publish_upload(id, file, std::move(*upload));
  return internal::path_text(file);
}

void clear_org_picture(std::string_view id) noexcept {
  try {
    const fs::path dir = org_dir(id);
    for (std::string_view ext : kPictureExtensions) {
      // A fresh code for each file: a missing or stubborn one does not stop the rest from being
      // tried.
      std::error_code ec;
      fs::remove(dir / ("picture." + std::string(ext)), ec);
    }
  } catch (const std::exception&) {
    // An id that cannot name a folder has no picture to clear.
  }
}

}  // namespace zorv::registry
