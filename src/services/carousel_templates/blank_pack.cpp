/*
 * Writes a complete template pack of blank pages and bundled fonts to disk when it is not there
 * yet. ensure_blank_pack takes the lock, looks for the manifest and calls build only if the pack
 * folder is absent. build fills a staging folder in the order fonts, pages, manifest, because the
 * manifest holds the hashes of the other files. It then loads the result back through the pack
 * loader and renames the folder into place as the last step.
 */
#include "carousel_templates/blank_pack.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/svg_text.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "fonts/fontdb.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::carousel_templates {
namespace {

// `name` becomes the file name, as in "fonts/regular.ttf"; the other fields go into the manifest
// entry.
struct BlankFont {
  std::string_view name;
  std::string_view family;
  int weight;
  bool italic;
};
// The order must match blank_pack_font_files, since build pairs the two lists by index. A swapped
// row would describe one font and store the bytes of another.
constexpr BlankFont kFonts[] = {
    {"regular", "Inter 18pt", 400, false},
    {"semibold", "Inter 18pt", 600, false},
    {"bold", "Inter 18pt", 700, false},
    {"playfair-regular", "Playfair Display", 400, false},
    {"playfair-italic", "Playfair Display", 400, true},
};

struct BlankPage {
  std::string_view id;
  float height;
};
// Heights belong to a page width of 810. Scaled by 4/3, as in build, the pages are 1080 pixels
// wide and 1080, 1350 and 1920 high.
constexpr BlankPage kPages[] = {{"square", 810.0F}, {"portrait", 1012.5F}, {"story", 1440.0F}};

std::mutex& blank_pack_lock() {
  static std::mutex m;
  return m;
}

// Removes the staging folder unless it was moved into place.
struct Staging {
  fs::path path;
  bool kept = false;
  ~Staging() {
    // The path stays empty until build has created the folder, so an early failure deletes
    // nothing. The error_code form of remove_all is used because a destructor must not throw on a
    // failed removal.
    if (kept || path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::expected<void, AppError> build(const fs::path& templates, const fs::path& target) {
  if (auto ok = fsutil::create_dir_all(templates); !ok) return std::unexpected(std::move(ok.error()));
  Staging staging;
  for (;;) {
    fs::path candidate = templates / (".blank-" + ids::random_alnum(6));
    auto made = fsutil::create_dir_new(candidate);
    if (!made) return std::unexpected(std::move(made.error()));
    // A false result means the name is already taken, so another random one is tried; a real error
    // has returned above.
    if (*made) {
      staging.path = std::move(candidate);
      break;
    }
  }
  for (const char* sub : {"fonts", "pages"}) {
    auto made = fsutil::create_dir_new(staging.path / sub);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) return std::unexpected(AppError::from_errno(EEXIST));
  }

  nlohmann::json font_entries = nlohmann::json::array();
  const auto files = fontdb::blank_pack_font_files();
  for (std::size_t i = 0; i < std::size(kFonts); ++i) {
    const BlankFont& f = kFonts[i];
    const auto bytes = files[i].bytes;
    const std::string path = "fonts/" + std::string(f.name) + ".ttf";
    // The same view is written and hashed, so the sha256 in the manifest belongs to exactly these
    // bytes.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ok = fsutil::write_atomic(staging.path / path, text); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    font_entries.push_back({{"family", f.family},
                     {"italic", f.italic},
                     {"path", path},
                     {"sha256", hash::sha256_hex(text)},
                     {"weight", f.weight}});
  }

  nlohmann::json pages = nlohmann::json::array();
  nlohmann::json checked = nlohmann::json::array();
  for (std::size_t i = 0; i < std::size(kPages); ++i) {
    const BlankPage& p = kPages[i];
    const std::string svg = blank_page_svg(p.height);
    const std::string path = "pages/" + std::string(p.id) + ".svg";
    if (auto ok = fsutil::write_atomic(staging.path / path, svg); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    const double height = p.height;
    const double pixel_height = p.height * 4.0F / 3.0F;
    const nlohmann::json view_box = {0, 0, 810, height};
    // Page numbers start at 1 and equal the source_page of the matching entry in `pages`, which
    // ties the hash to its page.
    checked.push_back({{"basis", "bundled blank geometry"},
                       {"page", i + 1},
                       {"passed", true},
                       {"svg_sha256", hash::sha256_hex(svg)}});
    // In nlohmann::json a braced list of pairs that each start with a string becomes an object,
    // and other lists become arrays. The extra pair of braces around the slice therefore makes
    // "slices" an array of one object.
    pages.push_back(
        {{"id", p.id},
         {"slices",
          {{{"index", 0}, {"pixels_96dpi", {1080, pixel_height}}, {"view_box", view_box}}}},
         {"source_page", i + 1},
         {"svg", path},
         {"text_blocks", nlohmann::json::array()},
         {"text_slots", nlohmann::json::array()},
         {"view_box", view_box}});
  }
  const nlohmann::json manifest = {
      {"fonts", font_entries},
      {"name", "Blank canvas"},
      {"pack_id", kBlankPackId},
      {"pages", pages},
      {"schema_version", 1},
      {"source_page_count", std::size(kPages)},
      {"verification",
       {{"checked_pages", checked},
        {"compilation_errors", nlohmann::json::array()},
        {"status", "bundled_geometry"}}}};
  if (auto ok = fsutil::write_atomic(staging.path / "manifest.json", json::dump_compact(manifest));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // Checking before the rename means a pack that fails is thrown away with the staging folder, and
  // the next call starts afresh.
  auto loaded = load_at(staging.path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto checked_fonts = fonts(staging.path, loaded->fonts); !checked_fonts) {
    return std::unexpected(std::move(checked_fonts.error()));
  }
  if (auto ok = fsutil::rename_durable(staging.path, target); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The staging path no longer exists after the rename, so the destructor is told to leave it
  // alone.
  staging.kept = true;
  return {};
}

}  // namespace

std::string blank_page_svg(float height) {
  // One formatted string serves the height, the viewBox and the background, so the white rectangle
  // covers the page exactly, also for 1012.5.
  const std::string h = svg_num(height);
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="810" height=")" + h +
         R"(" viewBox="0 0 810 )" + h + R"("><rect id="background" width="810" height=")" + h +
         R"(" fill="#ffffff"/></svg>)";
}

std::expected<void, AppError> ensure_blank_pack() {
  // Held through the build, so a second thread waits and then finds the finished manifest instead
  // of building its own copy.
  std::lock_guard lock(blank_pack_lock());
  const fs::path templates = root();
  const fs::path target = templates / std::string(kBlankPackId);
  struct stat st {};
  // The manifest is tested before the folder: its presence means nothing is left to do, while a
  // folder without it is refused rather than overwritten.
  if (::stat((target / "manifest.json").c_str(), &st) == 0) return {};
  if (::stat(target.c_str(), &st) == 0) return std::unexpected(invalid("Incomplete blank template directory."));
  return build(templates, target);
}

}  // namespace zorv::carousel_templates
