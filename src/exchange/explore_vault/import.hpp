#pragma once
// zorv::explore import: images entering the vault from the front end's bytes or from files on the
// user's machine, each stored once by its content in "originals" (the first 16 hex digits of its
// SHA-256, a dot and its extension), thumbnailed at 320 pixels, measured by color_embed and added
// at the front of the vault in one commit. Also the colour measurement itself and the rules of
// the stored names.
//
// The imports are whole transactions (account write, registry ownership lock, explore lock, the
// pending vault write finished, read, change, commit) and block on the locks, the files and the
// image work; any thread. Each copy they place in "originals" is listed in the sync-state journal
// before it is written (sync_state.hpp's copies_in_flight), so that the copy of an import a crash
// ended is removed by the next vault operation. color_embed takes no lock and never fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::explore {

// What an import (or a pack install) did; its JSON form is compact, keys in field order.
struct ExploreImportResult {
  std::uint32_t added = 0;
  std::uint32_t skipped = 0;
  std::vector<std::string> item_ids;  // in the order the items were made

  bool operator==(const ExploreImportResult&) const = default;
};

// An image's colour: the hue of its mean colour (degrees, 0 <= hue < 360), the mean colour as
// "#rrggbb" and the shares of its pixels in twelve 30-degree hue bands (nearly grey pixels in
// band 0), summing to 1.
struct ColorEmbedding {
  float hue = 0;
  std::string color_hex;
  std::vector<float> histogram;

  bool operator==(const ColorEmbedding&) const = default;
};

// The hue of a colour by the measurement's rule, in 32-bit floats: 0 when max - min <= grey.
float hue_of(float r, float g, float b, float grey);
// The band of a hue: hue / 30 truncated, at most 11.
std::uint32_t band_of(float hue);
// "#" and the three components rounded half away from zero, clamped to 0..255, lower-case hex.
std::string hex_of(float r, float g, float b);

// The colour of the image file at `path`, measured on its reduction to fit 48 x 48. Nothing when
// the file is not a regular file (it is opened non-blocking, so a FIFO or device never holds the
// caller), cannot be read, is no decodable image or exceeds 16,384 pixels a side or 512 MiB of
// decoded samples. Reads the file and changes nothing.
std::optional<ColorEmbedding> color_embed(const std::filesystem::path& path);

// The hue of an item without an embedding: 31-fold rolling sum of the digest text's bytes in
// 32-bit arithmetic, modulo 360.
float fallback_hue(std::string_view digest_hex);
// Every character that is not an ASCII letter or digit, "-" or "." becomes one "_".
std::string safe_file_name(std::string_view file_name);
// The extension of a name's last path component ("" for a name ending in "."), "jpg" when it
// has none; the case is kept.
std::string stored_extension(std::string_view name);
// The first 16 hex digits of the digest, ".", the extension.
std::string stored_file_name(std::string_view digest_hex, std::string_view extension);

// One image handed over as bytes. Empty data, and bytes that the image header reader does not
// recognise or that exceed workspace::kLocalSourceMaxBytes, are skipped without any lock or
// file. A digest or a
// source_url already in the vault is skipped and changes nothing. Errors: the account boundary's
// refusal, the journal's or the vault's read, the stored copy's write (Io), the commit's refusal.
[[nodiscard]] std::expected<ExploreImportResult, AppError> import_bytes(
    std::span<const std::uint8_t> data, std::string_view file_name,
    const std::optional<std::string>& source, const std::optional<std::string>& source_url,
    const std::optional<std::vector<std::string>>& tags, const std::optional<std::string>& client_id,
    const std::optional<std::string>& project_id, const std::optional<std::string>& collection_id);

// Image files named by path, each admitted as workspace::open_local_source admits it (a picked
// file or one in a granted folder, no link followed) and read only when it is a regular file of
// at most workspace::kLocalSourceMaxBytes whose header the image header reader recognises; a
// refused, missing, unreadable, irregular, oversized or non-image path and a duplicate count as
// skipped. Committed
// also when nothing was added. A failed copy into "originals" is the Io error: nothing of the
// call is committed, and the copies this call stored are removed again (as after any error of
// either import).
[[nodiscard]] std::expected<ExploreImportResult, AppError> import_paths(
    std::span<const std::string> paths, const std::optional<std::string>& source,
    const std::optional<std::string>& source_url, const std::optional<std::vector<std::string>>& tags,
    const std::optional<std::string>& client_id, const std::optional<std::string>& project_id,
    const std::optional<std::string>& collection_id);

}  // namespace zorv::explore

template <> struct zorv::json::Describe<zorv::explore::ExploreImportResult> {
  static void read_json(Reader& r, zorv::explore::ExploreImportResult& out);
  static void write_json(Writer& w, const zorv::explore::ExploreImportResult& v);
};
