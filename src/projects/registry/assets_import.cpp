/*
 * Copies a local file into a project's images as the next version of a stack. import_asset_version
 * reads the source, then does the rest of the essential work inside one mutation of the versions
 * map: find or start the stack, choose the number, save the image with its upload record, and add
 * the entry. Stamping the board and logging the activity follow, and their failures are only
 * logged, because the version exists by then.
 */
#include "registry/assets_import.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "registry/internal/files.hpp"
#include "workspace/local_source.hpp"
#include "registry/neighbours.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "workspace/images.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;

// The last named component of a path: trailing separators and "." components do not count,
// and a path ending in ".." or made of a root alone has none.
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string> last;
  // "/a/b.jpg/" yields "/", "a", "b.jpg" and an empty part, so the result is "b.jpg"; "a/.." ends
  // in ".." and gives none.
  for (const fs::path& part : fs::path(std::string(path))) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last;
}

// The stack `group_ref` names in `versions`, starting one when it names a plain asset.
std::string resolve_stack(std::string_view project_id, std::string_view group_ref,
                          VersionsMap& versions) {
  const std::string ref(group_ref);
  // The order decides what a reference means: a file name already in a stack, then a stack id,
  // then a file not yet in the map.
  if (auto it = versions.find(ref); it != versions.end()) return it->second.group;
  for (const auto& [name, v] : versions) {
    if (v.group == ref) return ref;
  }
  // Until here the reference was only compared; now it becomes part of a path, so it must be a
  // single valid segment.
  internal::check(fsutil::safe_segment(group_ref));
  std::error_code ec;
  if (fs::is_regular_file(project_dir_path(project_id) / "images" / ref, ec)) {
    std::string stack = ids::uuid_v4();
    // The plain asset becomes version 1 of its new stack, in the caller's map, so the import that
    // follows gets number 2.
    versions[ref] = AssetVersion{stack, 1};
    return stack;
  }
  throw AppError::client(404, "No asset or version group '" + ref + "' in this project");
}

// Copies the stack's numbers onto the photo items showing its files. Being noexcept, it must catch
// what the board calls throw, or the process would end.
void stamp_board(std::string_view project_id, const std::string& stack,
                 const VersionsMap& versions) noexcept {
  try {
    board::mutate_board(project_id, [&](board::Board& b) {
      bool changed = false;
      for (board::BoardItem& item : b.items) {
        if (item.kind != "photo" || !item.src) continue;
        auto it = versions.find(*item.src);
        if (it == versions.end() || it->second.group != stack) continue;
        // Items that already agree are left alone, so that a change is reported only when there is
        // one.
        if (item.version_group_id == stack && item.version_no == it->second.no) continue;
        item.version_group_id = stack;
        item.version_no = it->second.no;
        changed = true;
      }
      return changed;
    });
  } catch (const std::exception& e) {
    log::logger("projects")->debug("import: board of {} not stamped: {}", project_id, e.what());
  }
}

void record_activity(std::string_view project_id, std::string_view group_ref,
                     const std::string& filename, std::int64_t no) noexcept {
  try {
    const types::Project project = get_project(project_id);
    // The activity is filed under an organisation; a project without one gets no entry.
    if (!project.org_id || project.org_id->empty()) return;
    const nlohmann::json payload = {{"project_id", std::string(project_id)}};
    append_activity(*project.org_id, "asset.version_added", "asset", filename,
                    "Imported v" + std::to_string(no) + " of " + std::string(group_ref), &payload);
  } catch (const std::exception& e) {
    log::logger("projects")->debug("import: activity of {} not written: {}", project_id, e.what());
  }
}

}  // namespace

std::int64_t next_version_no(const VersionsMap& versions, std::string_view stack_id) {
  std::optional<std::int64_t> highest;
  for (const auto& [name, v] : versions) {
    // Starts from the first number found rather than from zero, and ignores gaps: versions 1, 2
    // and 5 lead to 6. A stack without members starts at 1.
    if (v.group == stack_id) highest = std::max(highest.value_or(v.no), v.no);
  }
  if (!highest) return 1;
  // Tested before adding, as overflow of a signed integer is undefined behaviour.
  if (*highest == std::numeric_limits<std::int64_t>::max()) {
    throw AppError::io(IoKind::InvalidData,
                       "Version stack " + std::string(stack_id) + " has no version number left");
  }
  return *highest + 1;
}

types::AssetEntry import_asset_version(std::string_view project_id, std::string_view group_ref,
                                       std::string_view source_path) {
  internal::check(fsutil::safe_segment(project_id));
  const std::optional<std::string> source_name = last_component(source_path);
  if (!source_name) throw AppError::config("Not a file: " + std::string(source_path));
  const std::string name = text::from_utf8_lossy(*source_name);
  // Read before the versions are touched, so an error here leaves the project as it was.
  const std::string bytes = workspace::read_local_source(fs::path(std::string(source_path)));

  std::string stack;
  std::string filename;
  std::string stored;
  std::int64_t no = 0;
  VersionsMap written;
  // Choosing the number and recording it belong to the same mutation; apart, two imports could
  // settle on the same number. The outer variables carry the results to the steps after it.
  mutate_versions(project_id, [&](VersionsMap& versions) {
    stack = resolve_stack(project_id, group_ref, versions);
    no = next_version_no(versions, stack);
    // Stored in "images" itself whatever the name, "planner-" ones included: the versions
    // file keys plain names of that folder, and must not name a file that is not there.
    const fs::path images = project_dir_path(project_id) / "images";
    // The upload is recorded before the file is written and queued after it.
    const std::shared_ptr<MediaUploads> uploads = neighbours().uploads;
    // Filled by the callback once the target path is known, then handed to publish_upload after
    // the save. If preparing fails, the callback returns the error to save_image_in instead.
    change_intents::Prepared upload;
    auto saved = workspace::save_image_in(
        images, name, bytes, [&](const fs::path& target) -> std::expected<void, AppError> {
          auto prepared = uploads->prepare_upload_for_scope(project_id, target);
          if (!prepared) return std::unexpected(std::move(prepared.error()));
          upload = std::move(*prepared);
          return {};
        });
    if (!saved) throw std::move(saved.error());
    stored = std::move(*saved);
    uploads->publish_upload(project_id, fs::path(stored), std::move(upload));
    // The key comes from the path actually stored, not from the requested name, so that the entry
    // names the saved file.
    const fs::path last = fs::path(stored).filename();
    filename = last.empty() ? name : text::from_utf8_lossy(last.native());
    versions[filename] = AssetVersion{stack, no};
    // Copied after the new entry is in, so that stamp_board also sees it, along with a version 1
    // that resolve_stack may have added.
    written = versions;
    return true;
  });

  stamp_board(project_id, stack, written);
  record_activity(project_id, group_ref, filename, no);

  types::AssetEntry entry;
  entry.name = types::asset_name(filename);
  entry.filename = filename;
  entry.path = stored;
  // The length of the source as read; the stored file is not looked at again.
  entry.size_bytes = bytes.size();
  entry.origin = "uploaded";
  entry.version_group_id = stack;
  entry.version_no = no;
  return entry;
}

}  // namespace zorv::registry
