/*
 * Answers a page's thumbnail as a base64 PNG data URL, rendering it at one eighth scale when the
 * cache has no file for it. A file already in the cache is returned as it is, with no check here
 * that the page still looks the same.
 */
#include "carousel_templates/thumbnails.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "core/hash.hpp"
#include "store/fsutil.hpp"

namespace zorv::carousel_templates {

std::expected<nlohmann::json, AppError> thumbnail(std::string_view pack_id, std::string_view page_id) {
  if (auto ok = identifier(pack_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = identifier(page_id); !ok) return std::unexpected(std::move(ok.error()));
  // One folder per pack: pack and page ids may both hold "-", so a name joining the two would
  // let two pages of different packs share one file.
  const fs::path cache_dir = root() / ".thumbnails";
  // Pack "a-b" with page "c" gives "a-b/c.png" and pack "a" with page "b-c" gives "a/b-c.png";
  // joined by "-" both would be "a-b-c.png".
  const std::string relative = std::string(pack_id) + "/" + std::string(page_id) + ".png";
  const fs::path cache_file = cache_dir / relative;

  std::string png;
  struct stat st {};
  if (::stat(cache_file.c_str(), &st) == 0) {
    auto file = pack_file(cache_dir, relative, kThumbnailLimit);
    // Once the file exists, failing to open or read it is the answer; there is no fall back to
    // rendering.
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
    // The file is written before the answer is built, so a failed write fails the call even though
    // the image is ready.
    if (auto ok = fsutil::write_atomic(cache_file, png); !ok) return std::unexpected(std::move(ok.error()));
  }
  return nlohmann::json{{"thumbnail", "data:image/png;base64," + hash::base64_encode(png)}};
}

}  // namespace zorv::carousel_templates
