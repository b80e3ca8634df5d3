#pragma once
// zorv::carousel_templates pack_store: where template packs live ("carousel-templates" under the
// data root), which identifiers are valid, how a file inside a pack is reached without leaving it,
// how a pack's manifest is read and verified before anything trusts it, the catalog of installed
// packs, and the verification of a pack's fonts face by face.
//
// The store keeps nothing between calls: every call reads the disk again. Refusals are client
// errors with status 400 (`invalid`); file-system failures are Io errors with the system's text,
// a manifest that does not read a Json error. Any thread, several at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/manifest.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/test_override.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"

namespace zorv::carousel_templates {

namespace fs = std::filesystem;

// Size limits of the files read through pack_file.
inline constexpr std::uint64_t kManifestLimit = 16ull << 20;
inline constexpr std::uint64_t kFontLimit = 20ull << 20;
inline constexpr std::uint64_t kPageSvgLimit = 96ull << 20;
inline constexpr std::uint64_t kThumbnailLimit = 2ull << 20;
inline constexpr std::uint64_t kProjectImageLimit = 40ull << 20;

// The client error (status 400) every refusal of template input is.
AppError invalid(std::string message);

// A pack, page, group, added-layer or layer-copy identifier: 1 to 100 bytes of ASCII letters,
// digits, "-" and "_". Otherwise "Invalid template identifier.".
[[nodiscard]] std::expected<void, AppError> identifier(std::string_view id);

// The templates root, data root / "carousel-templates". Creates nothing below the data root.
fs::path root();

// One file inside a base folder, opened. `path` is its canonical path; `size` was measured on
// `fd`, which is the file the checks judged: callers read through `fd` (read_pack_file) and
// never open `path` again, so a file swapped after the checks is never what they read.
struct PackFile {
  fs::path path;
  Fd fd;
  std::uint64_t size = 0;
};

// Reaches `relative` inside `base` (a pack folder, the thumbnail cache, a project's images
// folder) and nothing outside it. Refuses an empty, backslashed, rooted, leading-"." or ".."
// path ("Template path must remain inside its pack."), a symbolic link anywhere below the base
// ("Template packs cannot contain symbolic links."), and a file that is not inside the base, not
// a regular file or larger than `limit` ("Template file is outside its pack or exceeds the size
// limit."). The file is opened without following a link and without blocking, so a FIFO put in
// its place is refused at once. A missing entry is an Io error.
[[nodiscard]] std::expected<PackFile, AppError> pack_file(const fs::path& base,
                                                          std::string_view relative,
                                                          std::uint64_t limit);

// The file's bytes read from its descriptor, at most limit + 1 of them: a file that grew past
// the limit since it was checked is the size refusal of pack_file.
[[nodiscard]] std::expected<std::string, AppError> read_pack_file(PackFile& file,
                                                                  std::uint64_t limit);

// Reads "manifest.json" of a pack folder and verifies it: identifier, schema and sizes, a
// successful verification whose entries name a page and an SVG digest, pages numbered in order
// with unique ids, at most 1000 slots and 1 to 5 slices, a page canvas within 6000 x 2500 pixels
// and slices inside their page with consistent pixel sizes. Neither the folder's name nor the
// page and font files are looked at.
[[nodiscard]] std::expected<Manifest, AppError> load_at(const fs::path& pack_dir);

// The installed pack `id`, loaded and verified again: the blank pack is written first when `id`
// names it; the pack folder may not be a link ("Linked packs are not allowed.") and its
// manifest's pack_id must equal `id` ("Template pack identity mismatch.").
[[nodiscard]] std::expected<Manifest, AppError> get(std::string_view id);

// The installed packs: {"errors": [{"error", "pack_id"}...], "packs": [{"name", "pack_id",
// "pages"}...]}, keys ascending. Writes the blank pack first (its failure is the catalog's).
// Entries whose name begins with "." are never listed; every other entry is loaded with `get`
// and a failure lists it under errors with the error's display text. Packs are sorted by name
// (byte order, stable), errors stay in listing order.
[[nodiscard]] std::expected<nlohmann::json, AppError> catalog();

// A pack's verified fonts: the database of exactly its files, their bytes (for a database with
// further faces added) and the faces of each file, in the list's order.
struct PackFonts {
  fontdb::FontDbHandle db;
  std::vector<std::vector<std::uint8_t>> files;
  std::vector<std::vector<fontfaces::Face>> faces;
};

// Verifies each font of the list in order: a family without control characters, a file inside
// the pack of at most 20 MiB whose SHA-256 equals `sha256` exactly, at least one face in it, and
// a face of exactly that family (any of its names), weight and style (an oblique face is neither
// upright nor italic). The first failure is the answer.
[[nodiscard]] std::expected<PackFonts, AppError> fonts(const fs::path& pack_dir,
                                                       const std::vector<Font>& list);
// The same checks and the same files and faces, without building the database (`db` is null):
// for a caller that builds one database of these files and further faces.
[[nodiscard]] std::expected<PackFonts, AppError> verified_fonts(const fs::path& pack_dir,
                                                                const std::vector<Font>& list);

// Tests only: called by pack_file with the path about to be opened, after its components were
// checked (to swap the file between the checks and the open).
inline constinit TestOverride<std::function<void(const fs::path&)>> pack_file_before_open_hook;

}  // namespace zorv::carousel_templates
