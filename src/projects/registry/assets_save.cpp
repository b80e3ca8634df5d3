/*
 * Stores image bytes under a filtered name in a project's images folder and pairs each stored file
 * with a media upload. The steps keep one order: check the texts, prepare the upload, put the file
 * in place, publish the upload. A save does this in one call, or in two halves where staging
 * writes a temporary and a later publish renames it. Nothing is remembered between the halves
 * except the StagedAsset the caller holds.
 */
#include "registry/assets_save.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "core/error.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/projects.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_staged.hpp"

namespace zorv::registry {

// Works byte by byte, so a non-ASCII character loses all its UTF-8 bytes. Different requests can
// meet in one name: "a b.png" and "ab.png" both give "ab.png".
std::string filter_asset_name(std::string_view requested) {
  std::string out;
  for (char c : requested) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

namespace {

struct AssetTarget {
  std::filesystem::path images;
  std::string name;
};

// The images folder (created) and the stored name of a save, after the checks of the texts.
AssetTarget asset_target(std::string_view project_id, std::string_view requested_name) {
  internal::check(fsutil::safe_segment(project_id));
  // The name is checked as requested, before filtering: the filter would drop a separator and
  // quietly turn "a/b.png" into "ab.png".
  internal::check(fsutil::safe_segment(requested_name));
  AssetTarget out{project_dir_path(project_id) / "images", filter_asset_name(requested_name)};
  // A name the filter empties (or leaves as "." or "..") would name the folder itself.
  if (out.name.empty() || out.name == "." || out.name == "..") {
    throw AppError::io(IoKind::InvalidInput, "Invalid asset filename: " + std::string(requested_name));
  }
  std::error_code ec;
  fsutil::create_private_dirs(out.images, ec);
  if (ec) throw AppError::from_error_code(ec);
  return out;
}

}  // namespace

std::string save_asset_with_name(std::string_view project_id, std::string_view requested_name,
                                 std::span<const std::uint8_t> bytes) {
  const auto [images, name] = asset_target(project_id, requested_name);
  const std::filesystem::path target = images / name;
  // The upload is recorded before the file is written and queued after it.
  const std::shared_ptr<MediaUploads> uploads = neighbours().uploads;
  auto upload = uploads->prepare_upload_for_scope(project_id, target);
  if (!upload) throw std::move(upload.error());
  // A failed write throws before the publish below, so no upload is queued for a file that was not
  // stored.
  internal::check(fsutil::write_atomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  uploads->publish_upload(project_id, target, std::move(*upload));
  return internal::path_text(target);
}

StagedAsset stage_asset_with_name(std::string_view project_id, std::string_view requested_name,
                                  std::span<const std::uint8_t> bytes) {
  auto [images, name] = asset_target(project_id, requested_name);
  // Staged in the images folder itself, so that publishing is a rename within one directory and
  // the target folder can be read back from the staged path.
  auto staged = fsutil::write_staged(
      images, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!staged) throw std::move(staged.error());
  return StagedAsset{std::string(project_id), std::move(name), std::move(*staged)};
}

std::string publish_staged_asset(const StagedAsset& staged) {
  const std::filesystem::path target = staged.staged.parent_path() / staged.name;
  const std::shared_ptr<MediaUploads> uploads = neighbours().uploads;
  auto upload = uploads->prepare_upload_for_scope(staged.project_id, target);
  if (!upload) {
    discard_staged_asset(staged);
    throw std::move(upload.error());
  }
  // Both failure branches remove the temporary before throwing, so a StagedAsset cannot be
  // published again after an error here.
  if (auto moved = fsutil::rename_durable(staged.staged, target); !moved) {
    discard_staged_asset(staged);
    throw std::move(moved.error());
  }
  uploads->publish_upload(staged.project_id, target, std::move(*upload));
  return internal::path_text(target);
}

std::optional<std::string> publish_staged_asset_no_replace(const StagedAsset& staged) {
  const std::filesystem::path target = staged.staged.parent_path() / staged.name;
  const std::shared_ptr<MediaUploads> uploads = neighbours().uploads;
  auto upload = uploads->prepare_upload_for_scope(staged.project_id, target);
  if (!upload) {
    discard_staged_asset(staged);
    throw std::move(upload.error());
  }
  if (auto moved = fsutil::rename_no_replace(staged.staged, target); !moved) {
    // The one failure that keeps the staged file. A retry under a changed `name` prepares a new
    // upload, because the one at hand belongs to the taken path.
    if (moved.error().io_kind() == IoKind::AlreadyExists) {
      // The name is another producer's: its file is not ours to upload.
      upload->discard();
      return std::nullopt;
    }
    discard_staged_asset(staged);
    throw std::move(moved.error());
  }
  uploads->publish_upload(staged.project_id, target, std::move(*upload));
  return internal::path_text(target);
}

// The error_code overload reports failures without throwing, and a file that is already gone is no
// error, so a second discard does nothing.
void discard_staged_asset(const StagedAsset& staged) noexcept {
  std::error_code ec;
  std::filesystem::remove(staged.staged, ec);
}

}  // namespace zorv::registry
