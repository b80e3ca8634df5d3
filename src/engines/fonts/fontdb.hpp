#pragma once
// zorv::fontdb: the font databases SVG rasterising sets text with. `shared_fontdb` is the one
// process-wide database (the carried faces, then the system's fonts, with the generic families
// aliased), made on first use; `fontdb_with_faces` is a private copy with a document's own font
// files added; `fontdb_exact` holds the given files and nothing else (a template pack's fonts). Each database is one fontconfig configuration; fontconfig reads fonts only from
// files, so carried and added faces are written to a private 0700 folder in the system's
// temporary folder ($TMPDIR, else /tmp) that lives exactly as long as the database. The folder's
// name carries its owner (pid namespace, pid, start time), so that a start after a crash removes
// what a killed process left (remove_stale_font_folders). Not the data root's scratch area: the
// shared database and the kept render databases live as long as the process, which may outlive
// a data root (tests change it), and anonymous in-memory files confused the font caches once a
// descriptor number came back.
//
// Handles are shared and immutable: any thread may use one, several at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::fontdb {

class FontDb;
using FontDbHandle = std::shared_ptr<const FontDb>;

// The shared database, made by the first caller; callers arriving meanwhile wait for it. When
// fontconfig cannot be loaded the database holds no configuration (see `fc_config`).
FontDbHandle shared_fontdb();

// Whether `db` is the shared database. Cheap: never makes the shared database.
bool is_shared(const FontDbHandle& db);

struct WithFaces {
  FontDbHandle db;
  std::vector<std::string> families;  // the first family of each added face, each once
};

// A copy of the shared database with `files` added after its faces. A file that is no readable
// font adds nothing. An empty list gives the shared database and no names.
WithFaces fontdb_with_faces(std::span<const std::vector<std::uint8_t>> files);

// A database of exactly `files`, in their order: no system configuration, no carried faces and
// no generic aliases, so only the families of these files answer. A file that is no readable font
// adds nothing; `families` lists the first family of each face added, each once.
WithFaces fontdb_exact(std::span<const std::vector<std::uint8_t>> files);

// One font file the program carries.
struct CarriedFile {
  std::string_view name;  // "regular", "semibold", "bold", "playfair-regular", "playfair-italic"
  std::span<const std::uint8_t> bytes;
};
// The five font files of the built-in blank template pack, in the pack's order: Inter 18pt 400,
// 600 and 700, then the static Playfair Display regular and italic faces (400).
std::span<const CarriedFile> blank_pack_font_files();

// Every face the database's configuration holds (system fonts, then the added files), each as
// its family names joined by ",".
std::vector<std::string> configured_families(const FontDb& db);

// The database's fontconfig configuration (an FcConfig*, owned by the database), or nullptr with
// `load_error` saying why.
void* fc_config(const FontDb& db);
const std::string& load_error(const FontDb& db);

// The first family name of the database's first face: what text without `font-family` is set in.
const std::string& default_family(const FontDb& db);

// Removes from `parent` (the system's temporary folder when not given) every font folder of this
// user whose owner, in this pid namespace, no longer runs (no process of that pid and start
// time); folders of running processes and of other namespaces stay. Answers how many went; a
// folder that cannot be removed is logged with its path. Never throws; any thread.
std::uint32_t remove_stale_font_folders(const std::filesystem::path& parent);
std::uint32_t remove_stale_font_folders();

}  // namespace zorv::fontdb
