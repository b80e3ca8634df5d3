#pragma once
// zorv::carousel_fonts: a project's own font files for its carousels, kept in the project's
// "carousel-fonts" folder, each named by the SHA-256 of its bytes. The folder is the whole store:
// every listing re-reads, re-hashes and re-parses every file. Files are only ever added (by
// `import`), never changed or removed here.
//
// Failures throw AppError: Client 400 with the texts below, Io for the file system. Any thread;
// imports of all projects are serialised by IMPORT_LOCK, reads take no lock.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv {
class AppError;
class Fd;
}

namespace zorv::carousel_fonts {

inline constexpr std::string_view kFontsDir = "carousel-fonts";
inline constexpr std::uint64_t kMaxFontBytes = 20'971'520;      // one file
inline constexpr std::size_t kMaxFiles = 64;                     // files in the folder
inline constexpr std::uint64_t kMaxTotalBytes = 268'435'456;    // all files together
inline constexpr std::size_t kMaxFamilyBytes = 256;

// One face of one font file. All faces of a file share `path` and `sha256`.
struct ProjectFont {
  std::string family;        // 1..256 bytes of UTF-8, no control characters
  std::uint16_t weight = 400;
  bool italic = false;
  std::string path;          // "carousel-fonts/<sha256>.ttf" or ".otf", relative to the project
  std::string sha256;        // 64 lower-case hexadecimal digits
  bool operator==(const ProjectFont&) const = default;
};

// {"family","weight","italic","path","sha256"} in this order; a list gives an array.
nlohmann::ordered_json to_json(const ProjectFont& font);
nlohmann::ordered_json to_json(std::span<const ProjectFont> fonts);

// The project's folder, canonical, after checking the project exists in the active organisation.
// Client "Linked project directories are not allowed." when the folder is a symbolic link.
std::filesystem::path project_path(std::string_view project_id);

// project / "carousel-fonts", created (one level) when `create` is set and it is missing. A folder
// that cannot be examined comes back unchanged (callers treat the fonts as absent); a link or a
// non-folder is Client "Invalid project font directory.".
std::filesystem::path font_dir(const std::filesystem::path& project, bool create);

// The bytes of a regular file of at most 20 MiB. Opened once without following a final link and
// without blocking (a FIFO or device is refused at once, never read); the size is checked on the
// open descriptor and the read is bounded at the limit plus one byte.
std::vector<std::uint8_t> bytes(const std::filesystem::path& file);
// The same checks and bounded read on a descriptor opened without blocking, from its offset.
std::vector<std::uint8_t> bytes_of(const Fd& fd);

// The faces of a TrueType ("ttf") or CFF OpenType ("otf") file, in face order. Collections, WOFF
// and WOFF2 are refused by their first four bytes before any table is read.
std::vector<ProjectFont> parse(std::span<const std::uint8_t> font);

// Client 400 with `message`.
AppError invalid(std::string message);

// Every face of every file in the project's fonts folder, files in name order; a missing folder
// gives an empty list. Any entry that is not a font named by its own checksum fails the listing.
std::vector<ProjectFont> list_at(const std::filesystem::path& project);

// The bytes of the file `font` names, after checking its name, checksum and face metadata.
std::vector<std::uint8_t> read(std::string_view project_id, const ProjectFont& font);

// Imports the font file at `source_path` into the project and answers its faces. The source is
// admitted as every outside file is (workspace::open_local_source: a picked file or one in a
// granted folder, the deny list, absolute, no NUL; its refusals are thrown as they are). The
// same bytes twice leave one file and write nothing the second time.
std::vector<ProjectFont> import(std::string_view project_id, const std::string& source_path);
// import on an already resolved (canonical) project folder.
std::vector<ProjectFont> import_at(const std::filesystem::path& project,
                                   const std::string& source_path);

// Held by every import from before the source is read until its file is in place. No carousel
// write lock is taken under it.
extern std::mutex IMPORT_LOCK;

}  // namespace zorv::carousel_fonts
