/*
 * Judges rendered bytes by their content to choose a file extension, and builds the progress and
 * status records that renders hand out. The functions share no state.
 */
#include "comfy/render_records.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/image_header.hpp"

namespace zorv::comfy {

RenderProgress RenderProgress::make(std::string phase, std::string message,
                                    std::optional<float> progress) {
  return RenderProgress{std::move(phase), std::move(message), std::nullopt, progress};
}

std::optional<std::string_view> output_extension(std::span<const std::uint8_t> bytes,
                                                 bool renders_video) {
  using image_header::ImageFormat;
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto header = image_header::read_image_header(view)) {
    switch (header->format) {
      case ImageFormat::Png: return "png";
      case ImageFormat::Jpeg: return "jpg";
      case ImageFormat::Webp: return "webp";
      case ImageFormat::Gif: return "gif";
      // A readable header of another format ends the search here; the box test below is not tried
      // for it.
      default: return std::nullopt;
    }
  }
  // HEIF and AVIF stills share the ISO box layout; their brands are not video.
  static constexpr std::string_view kStillBrands[] = {"heic", "heix", "heim", "heis", "hevc",
                                                      "hevx", "mif1", "msf1", "avif", "avis"};
  // The box type sits at bytes 4 to 7 and the major brand at 8 to 11, hence the minimum of 12
  // bytes: brand "isom" gives "mp4", "avif" gives nothing.
  if (renders_video && view.size() >= 12 && view.substr(4, 4) == "ftyp" &&
      std::ranges::find(kStillBrands, view.substr(8, 4)) == std::end(kStillBrands))
    return "mp4";
  return std::nullopt;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the output
// keys.
nlohmann::ordered_json to_json(const ComfyStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reachable"] = status.reachable;
  out["version"] = status.version ? nlohmann::ordered_json(*status.version) : nullptr;
  out["checkpoints"] = status.checkpoints;
  out["message"] = status.message;
  return out;
}

}  // namespace zorv::comfy
