#include "looks/background_remove.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "carousel/internal_assets.hpp"
#include "core/ids.hpp"
#include "core/image_header.hpp"
#include "core/text.hpp"
#include "platform/image_tool.hpp"
#include "registry/assets_save.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "workspace/local_source.hpp"

namespace zorv::background_remove {

namespace {

namespace fs = std::filesystem;
using image_tool::Loader;

class NativeMasker final : public Masker {
 public:
  bool available() const override { return false; }
  std::string extract(std::span<const std::uint8_t> png) const override { return native::extract(png); }
};

class CarouselInternalAssets final : public InternalAssets {
 public:
  void register_internal_asset(std::string_view project_id, std::string_view file_name) override {
    carousel::register_internal_asset(project_id, file_name);
  }
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The loader for the format the content shows, else the one the file name's extension names.
std::expected<Loader, std::string> loader_for(std::string_view bytes, std::string_view file_name) {
  if (const auto header = image_header::read_image_header(bytes)) {
    if (const auto loader = image_tool::loader_for_format(header->format)) return *loader;
    return std::unexpected(std::string(image_header::format_name(header->format)) + " images cannot be decoded here");
  }
  const std::size_t dot = file_name.rfind('.');
  const std::string ext =
      dot == std::string_view::npos ? std::string() : text::to_ascii_lowercase(file_name.substr(dot + 1));
  if (ext == "png") return Loader::Png;
  if (ext == "jpg" || ext == "jpeg") return Loader::Jpeg;
  if (ext == "gif") return Loader::Gif;
  if (ext == "tif" || ext == "tiff") return Loader::Tiff;
  if (ext == "webp") return Loader::Webp;
  // ImageMagick's loader picks its coder from the content, so it is never asked to guess: an
  // unrecognised BMP or icon stays unrecognised.
  return std::unexpected("the image format could not be determined");
}

image_tool::RgbaPixels decode(std::span<const std::uint8_t> bytes, Loader loader, bool upright) {
  image_tool::DecodeOptions options;
  options.max_side = image_tool::kMaxDecodeSide;
  options.max_bytes = image_tool::kMaxDecodeBytes;
  options.upright = upright;
  auto decoded = image_tool::decode_rgba_with(bytes, loader, options);
  if (!decoded) throw invalid(decoded.error());
  return std::move(*decoded);
}

// Something was removed (a pixel not fully opaque) and something is left (a pixel not fully
// transparent).
bool has_usable_foreground(const image_tool::RgbaPixels& mask) {
  bool removed = false;
  bool kept = false;
  for (std::size_t i = 3; i < mask.pixels.size() && !(removed && kept); i += 4) {
    removed = removed || mask.pixels[i] != 255;
    kept = kept || mask.pixels[i] != 0;
  }
  return removed && kept;
}

bool outside_or_not_regular(const AppError& e) {
  if (e.is<app_error::Client>()) return true;  // a link under the name
  if (workspace::is_not_a_file(e)) return true;  // a folder, FIFO or device under the name
  const auto kind = e.io_kind();
  return kind == IoKind::IsADirectory || kind == IoKind::InvalidInput;
}

}  // namespace

namespace native {

const Masker& masker() {
  static const NativeMasker instance;
  return instance;
}

std::string extract(std::span<const std::uint8_t>) { throw invalid(kRemovalUnavailable); }

}  // namespace native

InternalAssets& internal_assets() {
  static CarouselInternalAssets instance;
  return instance;
}

nlohmann::json availability(const Masker& masker) {
  const bool available = masker.available();
  nlohmann::json out = nlohmann::json::object();
  out["available"] = available;
  out["method"] = kMethod;
  out["reason"] = available ? std::string_view() : kNeedsMacOs;
  return out;
}

AppError invalid(std::string_view message) { return AppError::client(400, std::string(message)); }

Source source_path(const fs::path& project_folder, std::string_view file_name) {
  std::error_code ec;
  const fs::path images = fs::canonical(project_folder / "images", ec);
  if (ec) throw AppError::from_error_code(ec);
  if (!fsutil::resolve_peer_named(images, file_name)) throw invalid(kNotFound);
  // Opened once, without following a link under the name: what is measured here is what is
  // decoded, and a link planted in the (synced) images folder cannot bring in a file from
  // elsewhere.
  auto opened = workspace::open_folder_file(images, file_name);
  if (!opened) {
    if (outside_or_not_regular(opened.error())) throw invalid(kOutsideOrTooLarge);
    if (opened.error().io_kind() == IoKind::NotFound) throw invalid(kNotFound);
    throw std::move(opened.error());
  }
  if (opened->size > image_tool::kMaxImageFileBytes) throw invalid(kOutsideOrTooLarge);
  return Source{images / std::string(file_name), std::move(*opened)};
}

std::string keep_cutout(std::string_view project_id, std::span<const std::uint8_t> png, InternalAssets& assets) {
  // Written under a hidden temporary name first and renamed into place only once recorded: a
  // crash in between leaves nothing that asset lists show, and a failed record leaves no file.
  std::string name = "carousel-cutout-" + ids::uuid_v4() + ".png";
  const registry::StagedAsset staged = registry::stage_asset_with_name(project_id, name, png);
  try {
    assets.register_internal_asset(project_id, name);
  } catch (...) {
    registry::discard_staged_asset(staged);
    throw;
  }
  (void)registry::publish_staged_asset(staged);
  return name;
}

nlohmann::json remove(std::string_view project_id, std::string_view file_name, const Masker& masker,
                      InternalAssets& assets) {
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of("/\\") != std::string_view::npos) {
    throw invalid(kChooseImage);
  }
  const Source source = source_path(registry::project_dir_path(project_id), file_name);
  if (!masker.available()) throw invalid(kNeedsMacOs);

  auto bytes = workspace::read_folder_file(source.file);
  if (!bytes) throw std::move(bytes.error());
  auto loader = loader_for(*bytes, file_name);
  if (!loader) throw invalid(loader.error());
  image_tool::RgbaPixels upright = decode(as_bytes(*bytes), *loader, true);
  bytes->clear();
  bytes->shrink_to_fit();
  if (std::uint64_t{upright.width} * upright.height > image_tool::kMaxDecodePixels) throw invalid(kTooManyPixels);
  const std::uint32_t width = upright.width;
  const std::uint32_t height = upright.height;

  auto png = image_tool::encode_png(upright);
  if (!png) throw invalid(png.error());
  upright = {};
  const std::string cutout = masker.extract(as_bytes(*png));
  png->clear();
  png->shrink_to_fit();

  const image_tool::RgbaPixels mask = decode(as_bytes(cutout), Loader::Png, false);
  if (mask.width != width || mask.height != height || !has_usable_foreground(mask)) {
    throw invalid(kNoForeground);
  }

  const std::string name = keep_cutout(project_id, as_bytes(cutout), assets);
  nlohmann::json out = nlohmann::json::object();
  out["asset_filename"] = name;
  out["width"] = width;
  out["height"] = height;
  out["method"] = kMethod;
  return out;
}

}  // namespace zorv::background_remove
