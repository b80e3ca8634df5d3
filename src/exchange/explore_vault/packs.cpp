/*
 * Generates solid-colour sample images for a discovery pack and adds them to the vault as items of
 * a new collection. The pack id selects a palette, and a sample's number selects both its colour
 * and its height, so the same input gives the same bytes and the same digest. That digest decides
 * whether a sample is already in the vault. Files are written during the edit, before the items
 * that name them are committed.
 */
#include "explore_vault/packs.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "explore_vault/edits.hpp"
#include "explore_vault/store.hpp"
#include "store/fsutil.hpp"
#include "workspace/thumbnails.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSampleWidth = 480;
// 480 x 3 = 1,440 bytes, a multiple of four, so the rows meet BMP alignment without padding.
// Another width may need it.
constexpr std::uint32_t kRowBytes = kSampleWidth * 3;
constexpr std::uint32_t kHeaderBytes = 54;
constexpr std::uint32_t kPixelsPerMetre = 2835;  // 72 dots per inch
constexpr std::uint32_t kPackThumbnailSide = 320;

// Order matters in the palettes: entry k - 1 colours sample k, and the position also sets the
// height, so reordering changes the digests.
constexpr Palette kInterior = {{{0xd2, 0xc8, 0xb9}, {0x50, 0x46, 0x37}, {0x8c, 0x96, 0x82}, {0xf0, 0xeb, 0xdc},
                                {0x64, 0x5a, 0x50}, {0xb4, 0xa0, 0x8c}, {0x32, 0x37, 0x2d}, {0xdc, 0xd2, 0xbe}}};
constexpr Palette kFashion = {{{0x14, 0x14, 0x14}, {0xf0, 0xe6, 0xdc}, {0xb4, 0x28, 0x3c}, {0x1e, 0x1e, 0x50},
                               {0xc8, 0xb4, 0x8c}, {0x5a, 0x5a, 0x5a}, {0xfa, 0xf5, 0xf0}, {0x3c, 0x14, 0x28}}};
constexpr Palette kProduct = {{{0xf5, 0xf5, 0xf5}, {0x1e, 0x1e, 0x1e}, {0x00, 0x78, 0xd7}, {0xe6, 0xe6, 0xe6},
                               {0xff, 0xc8, 0x00}, {0x28, 0x28, 0x28}, {0xc8, 0xc8, 0xc8}, {0x0f, 0x0f, 0x0f}}};
constexpr Palette kDefault = {{{0x28, 0x28, 0x28}, {0xc8, 0xc8, 0xc8}, {0x78, 0x64, 0x50}, {0x50, 0x5a, 0x64},
                               {0xa0, 0x8c, 0x78}, {0x1e, 0x1e, 0x23}, {0xdc, 0xd2, 0xc8}, {0x5a, 0x50, 0x46}}};

// Writes the low `bytes` bytes of `v`, least significant first, over bytes that must already exist
// in `out`. For example, 480 (0x1E0) in four bytes becomes E0 01 00 00.
void put_le(std::string& out, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string sample_name(std::string_view pack_id, std::uint32_t k) {
  char number[8];
  std::snprintf(number, sizeof number, "%02u", k);
  return std::string(pack_id) + "-" + number + ".bmp";
}

}  // namespace

const Palette& palette_for(std::string_view pack_id) {
  if (pack_id == "ph-interior") return kInterior;
  if (pack_id == "ph-fashion") return kFashion;
  if (pack_id == "ph-product") return kProduct;
  return kDefault;
}

// `k` starts at 1; 0 would wrap in the unsigned subtraction. Sample 1 is 408 high and sample 2 is
// 427 (427.2 truncated). Rounding matters: with each step rounded to 32 bits, sample 6 lands just
// under 504 and gives 503. Wider or fused arithmetic can therefore change a height, and with it
// the digest by which installed samples are recognised.
std::uint32_t sample_height(std::uint32_t k) {
  const float step = static_cast<float>(k - 1) * 0.04f;
  const float share = 0.85f + step;
  return static_cast<std::uint32_t>(share * 480.0f);
}

std::string draw_sample_bmp(Rgb colour, std::uint32_t height) {
  const std::uint32_t pixels = height * kRowBytes;
  // The header starts zeroed, so the fields not set below stay 0. For height 408 the pixels take
  // 587,520 bytes and the whole file 587,574.
  std::string out(kHeaderBytes, '\0');
  out[0] = 'B';
  out[1] = 'M';
  put_le(out, 2, kHeaderBytes + pixels, 4);
  put_le(out, 10, kHeaderBytes, 4);
  put_le(out, 14, 40, 4);
  put_le(out, 18, kSampleWidth, 4);
  put_le(out, 22, height, 4);
  put_le(out, 26, 1, 2);
  put_le(out, 28, 24, 2);
  put_le(out, 34, pixels, 4);
  put_le(out, 38, kPixelsPerMetre, 4);
  put_le(out, 42, kPixelsPerMetre, 4);
  out.reserve(kHeaderBytes + pixels);
  const char pixel[3] = {static_cast<char>(colour.b), static_cast<char>(colour.g), static_cast<char>(colour.r)};
  for (std::uint32_t i = 0; i < kSampleWidth * height; ++i) out.append(pixel, 3);
  return out;
}

ColorEmbedding solid_embedding(Rgb colour) {
  const float r = colour.r, g = colour.g, b = colour.b;
  ColorEmbedding e;
  // The hue and the band use different grey limits, 1 and 2. A colour whose components spread by
  // exactly 2 therefore keeps its hue but is counted in band 0.
  e.hue = hue_of(r, g, b, 1.0f);
  e.color_hex = hex_of(r, g, b);
  e.histogram.assign(12, 0.0f);
  e.histogram[band_of(hue_of(r, g, b, 2.0f))] = 1.0f;
  return e;
}

std::expected<ExploreImportResult, AppError> install_discovery_pack(std::string_view pack_id,
                                                                    std::string_view label) {
  // The id becomes both a folder name and the start of each file name, so it is checked before
  // anything is built from it.
  if (auto safe = fsutil::safe_segment(pack_id); !safe) return std::unexpected(std::move(safe.error()));
  ExploreImportResult result;
  auto committed = edit_vault([&](ExploreVault& vault, std::vector<ExploreItem>&) -> std::expected<void, AppError> {
    const std::string time = now_iso();
    ExploreCollection col;
    col.id = ids::uuid_v4();
    col.name = std::string(label) + " pack";
    col.created_at = time;
    col.updated_at = time;
    col.kind = "standard";
    col.shared_with_org = false;
    col.description = "Discovery sample pack (" + std::string(pack_id) + ")";
    // Copied now because `col` is moved into the vault on the next line, and each item needs the
    // id.
    const std::string collection_id = col.id;
    vault.collections.insert(vault.collections.begin(), std::move(col));

    const Palette& palette = palette_for(pack_id);
    const fs::path folder = explore_root() / "packs" / fs::path(std::string(pack_id));
    std::error_code ec;
    fsutil::create_private_dirs(folder, ec);
    if (ec) return std::unexpected(AppError::from_errno(ec.value()));
    const std::string tag = unicode::to_lower_full(label);
    for (std::uint32_t k = 1; k <= palette.size(); ++k) {
      const std::uint32_t height = sample_height(k);
      const std::string bmp = draw_sample_bmp(palette[k - 1], height);
      std::string digest = sha256_bytes(bmp);
      // Content decides, not the pack id: two ids that both fall back to the default palette draw
      // identical samples, so the second adds only its collection while the first one's items
      // remain. A sample passed over is not put into the new collection.
      if (std::any_of(vault.items.begin(), vault.items.end(),
                      [&](const ExploreItem& i) { return i.content_hash == digest; })) {
        continue;
      }
      const std::string name = sample_name(pack_id, k);
      const fs::path file = folder / name;
      // The file must exist before the thumbnail is made from its path. Returning an error here
      // abandons the whole edit, including the collection.
      if (auto written = fsutil::write_atomic(file, bmp); !written) return std::unexpected(std::move(written.error()));
      ExploreItem item;
      item.id = ids::uuid_v4();
      item.path = text::from_utf8_lossy(file.native());
      item.name = name;
      // A failed thumbnail is not an error; the item is added without one.
      if (auto thumb = workspace::thumbnail_path(item.path, kPackThumbnailSide)) item.thumb_path = std::move(*thumb);
      item.width = kSampleWidth;
      item.height = height;
      item.size_bytes = bmp.size();
      item.content_hash = std::move(digest);
      // Computed from the palette colour, so the file just written need not be decoded.
      ColorEmbedding colour = solid_embedding(palette[k - 1]);
      item.hue = colour.hue;
      item.color_hex = std::move(colour.color_hex);
      item.color_hist = std::move(colour.histogram);
      item.created_at = time;
      item.updated_at = time;
      item.source = "pack";
      item.collection_ids = {collection_id};
      item.tags = {tag, "sample-pack"};
      item.caption = std::string(label) + " sample " + std::to_string(k);
      item.category = std::string(label);
      item.mirror_status = "local_only";
      // The id is recorded before `item` is moved away. Since each item goes to the front, the
      // vault lists sample 8 first, while `item_ids` runs from sample 1 upwards.
      result.item_ids.push_back(item.id);
      ++result.added;
      vault.items.insert(vault.items.begin(), std::move(item));
    }
    return {};
  });
  if (!committed) return std::unexpected(std::move(committed.error()));
  return result;
}

}  // namespace zorv::explore
