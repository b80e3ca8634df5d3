#pragma once
// The hosted-gallery delivery: a project's assets rendered under a preset into a scratch folder
// of the data root, then uploaded one after another to the media service; the answer names each
// uploaded file with the media id the service gave it.
//
// Threads: any thread; a call blocks for the whole render and every upload. Calls are not
// serialised against each other.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "delivery/preset.hpp"

namespace zorv::delivery {

inline constexpr std::string_view kGalleryNotConnected =
    "Not connected \u2014 hosted galleries need team sync set up in Settings.";
inline constexpr std::string_view kGalleryWrongWorkspace = "That project does not belong to the active workspace.";
inline constexpr std::string_view kGalleryNoMediaId = "gallery upload produced no media id";
// The kind of the scratch folder a gallery delivery renders into.
inline constexpr std::string_view kGalleryScratchKind = "gallery";

struct GalleryUpload {
  std::string filename;  // the rendered file's name (invalid UTF-8 replaced)
  std::string media_id;
  bool operator==(const GalleryUpload&) const = default;
};

// {"filename","mediaId"}, in that order.
nlohmann::ordered_json to_json(const GalleryUpload& upload);

// The media-sync context captured for the expected generation and organisation (none: Config
// kGalleryNotConnected), its lease held while the project is read and checked (the active
// organisation and `expected_org_id`, else Client 403 kGalleryWrongWorkspace) and the delivery is
// rendered into a scratch folder; then each rendered file uploaded in order with no scope and no
// stored intent. Errors: the capture's, the lease's, get_project's, the export's and the
// uploads' unchanged; Config kGalleryNoMediaId for an upload answered without an id; Io for the
// scratch folder. The scratch folder goes on every path; files uploaded before a failure stay on
// the service.
std::vector<GalleryUpload> deliver_gallery_upload(std::string_view project_id, const std::vector<std::string>& names,
                                                  const DeliveryPreset& preset, std::uint64_t expected_generation,
                                                  std::string_view expected_org_id);

}  // namespace zorv::delivery
