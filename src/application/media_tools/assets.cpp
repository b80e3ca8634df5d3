/*
 * Lists, tags and renames the image assets of one project by turning JSON arguments into calls on
 * the registry stores. Each handler resolves the project first, then checks its own arguments, and
 * only then reads or writes a store. Tagging looks up each tag by name and works with its id from
 * there on. Updating loads the sidecar before a rename and saves it under the final name, so that
 * order must stay. Nothing is cached here between calls.
 */
#include "media_tools/assets.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "registry/assets.hpp"
#include "registry/assets_rename.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "registry/tags.hpp"
#include "store/fsutil.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::first_party_mcp {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace user_tags = registry::user_tags;

// An absent value becomes an explicit null; a present but empty string stays "".
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Optional fields are written as null rather than left out, so every row has the same ten keys.
Json asset_row(const types::AssetEntry& entry) {
  Json row = Json::object();
  row["boardItemId"] = or_null(entry.board_item_id);
  row["description"] = or_null(entry.description);
  row["filename"] = entry.filename;
  row["name"] = entry.name;
  row["origin"] = entry.origin;
  row["sizeBytes"] = entry.size_bytes;
  row["status"] = or_null(entry.status);
  row["tags"] = entry.tags;
  row["versionGroupId"] = or_null(entry.version_group_id);
  row["versionNo"] = or_null(entry.version_no);
  return row;
}

// The alternate key is looked at only when the primary one gives no text; when both do, the
// primary wins.
std::optional<std::string> first_text(const Json& args, std::string_view primary,
                                      std::string_view alternate) {
  if (auto value = arg_str(args, primary)) return value;
  return arg_str(args, alternate);
}

// The same length, and equal once A-Z are folded to a-z; every other byte as it is.
bool same_name_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

// The first tag whose name matches without regard to ASCII case, so "hero" finds "Hero". The
// result points into `data` and is valid only while that object lives; null means no match.
const user_tags::UserTag* find_tag(const user_tags::TagData& data, std::string_view name) {
  for (const user_tags::UserTag& tag : data.tags) {
    if (same_name_ascii_ci(tag.name, name)) return &tag;
  }
  return nullptr;
}

// A regular file (or a link to one) of exactly that name directly in `images`.
bool holds_asset(const fs::path& images, std::string_view filename) {
  // Tested before the path is joined, so a name refused here never becomes part of a path.
  if (!fsutil::is_host_contained_segment(filename)) return false;
  // With an error code the file test answers false on failure instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(images / std::string(filename), ec);
}

}  // namespace

Json h_list_assets(const Json& args) {
  const std::string project_id = resolve_project(args);
  const std::vector<types::AssetEntry> entries = registry::list_project_assets(project_id);
  Json assets = Json::array();
  for (const types::AssetEntry& entry : entries) assets.push_back(asset_row(entry));
  Json out = Json::object();
  out["assets"] = std::move(assets);
  out["count"] = entries.size();
  out["fileId"] = project_id;
  out["note"] = std::string(kListAssetsNote);
  return out;
}

Json h_tag_assets(const Json& args, bool add) {
  const std::string project_id = resolve_project(args);
  std::vector<std::string> filenames = arg_str_array(args, "filenames");
  // The single-file keys count only when the array gave nothing; with both present the array alone
  // is used.
  if (filenames.empty()) {
    if (auto single = first_text(args, "filename", "asset")) filenames.push_back(std::move(*single));
  }
  const std::vector<std::string> names = arg_str_array(args, "tags");
  const std::string_view tool = add ? "tag_assets" : "untag_assets";
  if (filenames.empty() || names.empty()) {
    throw AppError::client(400, std::string(tool) + " requires filenames and at least one tag.");
  }

  Json applied = Json::array();
  Json missing = Json::array();
  for (const std::string& name : names) {
    // Read afresh per name: an earlier name of this call may have created the tag.
    const user_tags::TagData data = user_tags::load(project_id);
    std::string id;
    if (const user_tags::UserTag* found = find_tag(data, name)) {
      id = found->id;
    } else if (!add) {
      // Untagging never creates a tag: an unknown name is reported in missingTags and the
      // remaining names still run.
      missing.push_back(name);
      continue;
    } else {
      // The colour follows from the number of tags before this one is created. A project with 10
      // tags gets index 10 % 8 = 2, "#f59e0b"; with 8 tags the palette starts again at index 0.
      const std::string_view color = kNewTagPalette[data.tags.size() % kNewTagPalette.size()];
      const user_tags::TagData created = user_tags::create(project_id, name, color, "Custom");
      // The new tag's id is read from the end of the list that create returns, so this relies on
      // new tags being placed last.
      id = created.tags.back().id;
    }
    (void)user_tags::assign(project_id, filenames, id, add);
    // The name goes back as the caller spelled it, which may differ in case from the stored tag;
    // the id is the stored one.
    applied.push_back(Json{{"id", id}, {"name", name}});
  }

  Json out = Json::object();
  out["fileId"] = project_id;
  out["filenames"] = filenames;
  out["missingTags"] = std::move(missing);
  out[add ? "tagged" : "untagged"] = std::move(applied);
  return out;
}

Json h_update_asset(const Json& args) {
  const std::string project_id = resolve_project(args);
  const std::optional<std::string> filename = first_text(args, "filename", "asset");
  if (!filename) throw AppError::client(400, "update_asset requires filename.");
  const std::optional<std::string> name = arg_str(args, "name");
  const std::optional<std::string> notes = first_text(args, "notes", "description");
  if (!name && !notes) {
    throw AppError::client(400, "update_asset changes nothing unless you pass name and/or notes.");
  }
  const fs::path images = fs::path(registry::project_dir_str(project_id)) / "images";
  if (!holds_asset(images, *filename)) {
    throw AppError::client(404, "No asset named \"" + *filename +
                                    "\" in this file - list_assets shows filenames.");
  }

  // Read before the rename, while the sidecar is still reached by the old filename.
  const registry::AssetTags sidecar = registry::load_asset_tags(project_id, *filename);
  std::string current = *filename;
  Json renamed_to = nullptr;
  if (name) {
    // The store picks the final name (a taken one gets the next free number) and says which.
    current = registry::rename_asset(project_id, *filename, *name);
    renamed_to = current;
  }
  // Runs for a rename alone too, so tags, colours and notes are stored under the final name.
  // Without new notes the old description is written back, or an empty text when there was none.
  registry::save_asset_tags(project_id, current, sidecar.tags, sidecar.colors,
                            notes ? *notes : sidecar.description.value_or(std::string()));

  Json out = Json::object();
  out["fileId"] = project_id;
  // The name the caller passed, even after a rename; the new one is in renamedTo, which is null
  // when no name was given.
  out["filename"] = *filename;
  out["notesSet"] = notes.has_value();
  out["renamedTo"] = std::move(renamed_to);
  return out;
}

}  // namespace zorv::first_party_mcp
