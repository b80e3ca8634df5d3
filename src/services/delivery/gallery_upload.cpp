/*
 * Renders a project's assets to disk first and uploads the results afterwards, in two phases that
 * share one captured media-sync context. The organisation check and the whole export run under the
 * context's lease; the lease is then released and the uploads run on the same context. The export
 * throws when an asset is missing, so no upload starts unless every requested file was rendered.
 */
#include "delivery/gallery_upload.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "delivery/delivery_export.hpp"
#include "media_sync/context.hpp"
#include "media_sync/tus_upload.hpp"
#include "registry/projects.hpp"
#include "store/failpoint.hpp"
#include "store/scratch.hpp"
#include "types/registry.hpp"

namespace zorv::delivery {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const GalleryUpload& upload) {
  // ordered_json keeps insertion order, which a plain json object would replace with sorted keys.
  return {{"filename", upload.filename}, {"mediaId", upload.media_id}};
}

std::vector<GalleryUpload> deliver_gallery_upload(std::string_view project_id, const std::vector<std::string>& names,
                                                  const DeliveryPreset& preset, std::uint64_t expected_generation,
                                                  std::string_view expected_org_id) {
  auto captured = media_sync::MediaSyncContext::capture(expected_generation, expected_org_id);
  if (!captured) throw std::move(captured.error());
  // Two layers: the outer result holds a capture error, the inner one is empty when there is no
  // connection.
  if (!*captured) throw AppError::config(std::string(kGalleryNotConnected));
  media_sync::MediaSyncContext ctx = std::move(**captured);

  // Removed with everything in it however the call ends (a crash leaves it to the start-up sweep).
  fsutil::ScratchDir rendered;
  std::vector<fs::path> files;
  {
    auto write = ctx.lease();
    if (!write) throw std::move(write.error());
    const types::Project project = registry::require_active_org(registry::get_project(project_id));
    // A project without an organisation is refused like one of another organisation, before any
    // image is decoded.
    if (!project.org_id || *project.org_id != expected_org_id)
      throw AppError::client(403, std::string(kGalleryWrongWorkspace));
    auto made = fsutil::make_scratch_dir(kGalleryScratchKind);
    if (!made) throw std::move(made.error());
    // Held outside this block because the uploads still read the rendered files after the lease is
    // gone.
    rendered = std::move(*made);
    files = export_delivery(project_id, names, preset, rendered.path());
    // The uploads are not covered by the write: media sync fences them with the context's watch.
    write->release();
  }

  std::vector<GalleryUpload> out;
  out.reserve(files.size());
  for (const fs::path& file : files) {
    const std::string name =
        file.filename().empty() ? std::string("delivery.jpg") : text::from_utf8_lossy(file.filename().native());
    media_sync::UploadInput in;
    in.file_name = name;
    in.mime = media_sync::guess_mime(name);
    auto uploaded = media_sync::upload_file_for_scope_with_context_and_intent(ctx, file, in);
    if (!uploaded) throw std::move(uploaded.error());
    // An upload may succeed yet carry no id; this throws too, and the ids gathered so far are not
    // returned.
    if (!*uploaded) throw AppError::config(std::string(kGalleryNoMediaId));
    out.push_back(GalleryUpload{name, std::move(**uploaded)});
    ZORV_FAIL_POINT("delivery.gallery_uploaded");
  }
  return out;
}

}  // namespace zorv::delivery
