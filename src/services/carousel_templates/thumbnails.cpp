#include "carousel_templates/thumbnails.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "core/hash.hpp"
#include "store/fsutil.hpp"

namespace zorv::carousel_templates {
namespace {

// {"thumbnail": data URL}. The Base64 is written straight into the URL in pieces of a multiple of
// three bytes (which encode to exactly the text of the whole), so the 2.8 MB text of a large
// thumbnail is never copied; it is moved into the value.
nlohmann::json result_of(std::string_view png) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  constexpr std::size_t kPiece = 3 * 16384;
  std::string url;
  url.reserve(kPrefix.size() + (png.size() + 2) / 3 * 4);
  url += kPrefix;
  for (std::size_t at = 0; at < png.size(); at += kPiece) url += hash::base64_encode(png.substr(at, kPiece));
  nlohmann::json out = nlohmann::json::object();
  out["thumbnail"] = std::move(url);
  return out;
}

}  // namespace

std::expected<nlohmann::json, AppError> thumbnail(std::string_view pack_id, std::string_view page_id) {
  if (auto ok = identifier(pack_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = identifier(page_id); !ok) return std::unexpected(std::move(ok.error()));
  // One folder per pack: pack and page ids may both hold "-", so a name joining the two would
  // let two pages of different packs share one file.
  const fs::path cache_dir = root() / ".thumbnails";
  const std::string relative = std::string(pack_id) + "/" + std::string(page_id) + ".png";
  const fs::path cache_file = cache_dir / relative;

  std::string png;
  struct stat st {};
  if (::stat(cache_file.c_str(), &st) == 0) {
    auto file = pack_file(cache_dir, relative, kThumbnailLimit);
    if (!file) return std::unexpected(std::move(file.error()));
    auto bytes = read_pack_file(*file, kThumbnailLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    png = std::move(*bytes);
  } else {
    if (auto hook = thumbnail_render_hook.value_or({})) hook();
    Selection sel;
    sel.pack_id = std::string(pack_id);
    sel.page_id = std::string(page_id);
    auto frames = render_scaled(sel, std::nullopt, 0.125F);
    if (!frames) return std::unexpected(std::move(frames.error()));
    if (frames->empty()) return std::unexpected(invalid("No template thumbnail."));
    png = std::move(frames->front().png);
    if (auto ok = fsutil::write_atomic(cache_file, png); !ok) return std::unexpected(std::move(ok.error()));
  }
  return result_of(png);
}

}  // namespace zorv::carousel_templates
