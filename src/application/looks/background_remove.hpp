#pragma once
// zorv::background_remove: cuts the main subject of a project image out into a new transparent
// PNG asset of the same project, recorded as an internal asset (one that asset lists hide). The
// subject mask is the platform's foreground-instance mask (macOS Vision); nothing on Linux
// computes one offline, so here the feature reports itself unavailable and every removal is
// refused before the image is decoded. The platform half and the internal-asset record sit
// behind interfaces, so the rest of the operation runs the same with stand-ins.
//
// Every refusal is AppError::Client 400 with a sentence for the user; file-system failures stay
// AppError::Io; errors of the project store and of the internal-asset record pass unchanged. Calls
// run synchronously on the calling thread (a tool call's blocking worker), with no lock of their
// own. Failures throw.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "workspace/folder_file.hpp"

namespace zorv::background_remove {

inline constexpr std::string_view kMethod = "apple-vision";
inline constexpr std::string_view kChooseImage = "Choose a project image.";
inline constexpr std::string_view kNotFound = "Project image not found.";
inline constexpr std::string_view kOutsideOrTooLarge = "Image is outside this project or exceeds 64 MB.";
inline constexpr std::string_view kNeedsMacOs = "Local background removal requires macOS 14 or newer.";
inline constexpr std::string_view kTooManyPixels = "Choose an image below 40 megapixels.";
inline constexpr std::string_view kNoForeground =
    "No usable foreground was found. The original image is unchanged.";
inline constexpr std::string_view kRemovalUnavailable = "Local removal is unavailable.";

// The platform half: the foreground-instance mask.
class Masker {
 public:
  virtual ~Masker() = default;
  // Whether the platform has the foreground-instance mask request. Never fails.
  virtual bool available() const = 0;
  // The subject of `png` (the bytes of a PNG file) on a transparent background, as the bytes of
  // a PNG file of the same pixel size; its refusals are Client 400. Any thread.
  virtual std::string extract(std::span<const std::uint8_t> png) const = 0;
};

// The carousel store's list of internal assets, where the cut-outs are recorded.
class InternalAssets {
 public:
  virtual ~InternalAssets() = default;
  // Adds the file name to the project's list of internal assets (no duplicates), durably, before
  // it returns. Throws the store's AppError.
  virtual void register_internal_asset(std::string_view project_id, std::string_view file_name) = 0;
};

namespace native {
// This machine's masker: answers not available, and extract() refuses.
const Masker& masker();
// The platform step: Client 400 "Local removal is unavailable." on this platform.
std::string extract(std::span<const std::uint8_t> png);
}  // namespace native

// The carousel store's list (carousel::register_internal_asset), for the process.
InternalAssets& internal_assets();

// {"available", "method", "reason"} for `masker`: `reason` is "" when available, else kNeedsMacOs.
nlohmann::json availability(const Masker& masker = native::masker());

// The client error with status 400 and `message`; every refusal of this module.
AppError invalid(std::string_view message);

// The project's image `file_name`, checked and open: the images folder is canonicalised (its
// failure is Io), the name must exist there (else kNotFound) and be a regular file, no link, of at
// most image_tool::kMaxImageFileBytes (else kOutsideOrTooLarge). The descriptor is the one the bytes are read
// from, so the file checked is the file read.
struct Source {
  std::filesystem::path path;
  workspace::FolderFile file;
};
Source source_path(const std::filesystem::path& project_folder, std::string_view file_name);

// The cut-out `png` kept as a new asset of the project: named "carousel-cutout-<uuid>.png",
// written under a hidden temporary name, recorded with `assets`, then renamed into place; answers
// the name. A crash leaves no listed cut-out that the record lacks; a failed record leaves no file
// and is thrown unchanged.
std::string keep_cutout(std::string_view project_id, std::span<const std::uint8_t> png,
                        InternalAssets& assets);

// The whole removal: the checks, the decode with its orientation applied, the mask, the
// usability test, then the cut-out written under a hidden temporary name, recorded, and renamed
// into place as "carousel-cutout-<uuid>.png". Answers {"asset_filename", "height", "method",
// "width"}. Before the record nothing is visible, and a failed record leaves no file; the
// source is never changed.
nlohmann::json remove(std::string_view project_id, std::string_view file_name,
                      const Masker& masker = native::masker(),
                      InternalAssets& assets = internal_assets());

}  // namespace zorv::background_remove
