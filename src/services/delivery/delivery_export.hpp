#pragma once
// The delivery export: the chosen assets of one project written into a folder under a preset.
// Camera raw files and videos (or a video's cached proxy) are copied as they are; images are
// copied unchanged when the preset asks nothing that would alter them, else decoded, scaled
// down, watermarked and encoded in the preset's format. An image with Content Credentials is
// never re-encoded. Assets whose original is not on this machine are reported at the end.
//
// Threads: any thread; a call blocks while it copies, decodes and encodes, takes no lock and
// keeps nothing between calls. Two exports into one folder never overwrite each other's files:
// every output is created exclusively, under the next free name when one was taken meanwhile.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "delivery/preset.hpp"

namespace zorv::delivery {

// The written paths in the order written. Errors: the client errors of the destination, the
// format, a name, Content Credentials and missing originals (status 400); Io for copies and the
// project id or an asset name that is not one safe segment; Config for images that cannot be
// decoded or encoded. Files written before a failure stay. `cancel` is checked before each asset
// and each 1 MiB copied: once it ends, the file being written is removed and Cancelled thrown.
std::vector<std::filesystem::path> export_delivery(std::string_view project_id,
                                                   const std::vector<std::string>& names,
                                                   const DeliveryPreset& preset,
                                                   const std::filesystem::path& dest,
                                                   const CancelToken& cancel = {});

// export_delivery into a scratch folder that the caller archives and then removes: a file
// delivered unchanged is hard-linked there when it stands on the same file system (else
// copied), and nothing is flushed, since a crash leaves the folder to the start-up sweep anyway.
// The files' bytes and names are export_delivery's.
std::vector<std::filesystem::path> export_delivery_for_archive(std::string_view project_id,
                                                               const std::vector<std::string>& names,
                                                               const DeliveryPreset& preset,
                                                               const std::filesystem::path& dest,
                                                               const CancelToken& cancel = {});

// Whether the image at `source` may be copied unchanged under `preset`: no scaling needed (its
// header read for the size when max_px is set), no watermark, and its extension the preset's
// format. Every failure reads as false.
bool passthrough_preserves_c2pa(const std::filesystem::path& source, const DeliveryPreset& preset);

// Decoding refuses a header beyond these before any pixel is decoded (every camera sensor fits).
inline constexpr std::uint32_t kMaxDeliverySide = 30000;
inline constexpr std::uint64_t kMaxDeliveryPixels = 120'000'000;

}  // namespace zorv::delivery
