/*
 * Keeps a project's fonts as files named by the SHA-256 of their contents, and lists, reads and
 * imports them. The records are derived from the bytes by parse each time, whether a font is
 * listed, read or imported. An import runs under one lock: it parses the source, compares it with
 * the listing, checks the storage limits, writes a temporary file and moves that to its final
 * name.
 */
#include "carousel/carousel_fonts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "fonts/faces.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_file.hpp"
#include "workspace/local_source.hpp"

namespace zorv::carousel_fonts {

namespace fs = std::filesystem;

// Held by import_at up to the final move, so that two imports in this process cannot both pass the
// limit check for the last free place. It is not recursive: a caller must not hold it when
// importing.
std::mutex IMPORT_LOCK;

namespace {

constexpr std::string_view kRegularFileText = "Font must be a regular TTF/OTF file of at most 20 MiB.";

template <class T>
T value_or_throw(std::expected<T, AppError> result) {
  if (!result) throw std::move(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

// lstat, or nothing with errno set.
bool lstat_path(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// A family name holds a C0 or C1 control character (U+0000..U+001F, U+007F..U+009F).
bool has_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Removes the import's temporary file when the import does not reach its final move.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!armed_) return;
    // The error_code overload does not throw; an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  void disarm() { armed_ = false; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool armed_ = true;
};

}  // namespace

nlohmann::ordered_json to_json(const ProjectFont& font) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["family"] = font.family;
  out["weight"] = font.weight;
  out["italic"] = font.italic;
  out["path"] = font.path;
  out["sha256"] = font.sha256;
  return out;
}

nlohmann::ordered_json to_json(std::span<const ProjectFont> fonts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ProjectFont& font : fonts) out.push_back(to_json(font));
  return out;
}

AppError invalid(std::string message) { return AppError::client(400, std::move(message)); }

fs::path project_path(std::string_view project_id) {
  (void)registry::require_active_org(registry::get_project(project_id));
  const fs::path dir = registry::project_dir_path(project_id);
  struct stat st {};
  // lstat does not follow the last component, so a linked project folder is refused here, while
  // links higher up are resolved by canonical below.
  if (!lstat_path(dir, st)) throw AppError::from_errno(errno);
  if (S_ISLNK(st.st_mode)) throw invalid("Linked project directories are not allowed.");
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  return canonical;
}

fs::path font_dir(const fs::path& project, bool create) {
  const fs::path dir = project / std::string(kFontsDir);
  struct stat st {};
  if (create && ::stat(dir.c_str(), &st) != 0) {
    // EEXIST is accepted because another process may create the folder between the stat and the
    // mkdir.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw AppError::from_errno(errno);
  }
  // A missing folder is no error here: the bare path is returned, and list_at repeats the stat to
  // answer with an empty list.
  if (::stat(dir.c_str(), &st) != 0) return dir;
  if (!lstat_path(dir, st)) throw AppError::from_errno(errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw invalid("Invalid project font directory.");
  return dir;
}

std::vector<std::uint8_t> bytes(const fs::path& file) {
  // One open, by name, of whatever is there now: the checks below are made on this descriptor,
  // so nothing can be swapped in between. O_NONBLOCK keeps a FIFO from waiting for a writer.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // ELOOP: the name is a symbolic link; ENXIO: a socket or a device without a driver.
    if (err == ELOOP || err == ENXIO) throw invalid(std::string(kRegularFileText));
    throw AppError::from_errno(err);
  }
  return bytes_of(fd);
}

std::vector<std::uint8_t> bytes_of(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFontBytes) {
    throw invalid(std::string(kRegularFileText));
  }
  // One byte more than the reported size lets the end of file show without growing the buffer: for
  // 1000 bytes the first read may fill 1000 of 1001 and the next returns 0. The size is only a
  // starting guess, as the file can grow meanwhile.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  // Reading up to one byte past the limit tells a file of exactly kMaxFontBytes, which is
  // accepted, from a longer one.
  const std::size_t cap = kMaxFontBytes + 1;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min<std::size_t>(cap, out.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have >= cap) throw invalid("Font exceeds 20 MiB.");
  out.resize(have);
  return out;
}

// The first four bytes alone choose the extension: OTTO gives otf, 00 01 00 00 gives ttf, and
// anything else, such as the ttcf of a font collection, is refused. One unacceptable face refuses
// the whole file. The records of one file share their path and hash.
std::vector<ProjectFont> parse(std::span<const std::uint8_t> font) {
  std::string_view ext;
  if (font.size() >= 4 && font[0] == 'O' && font[1] == 'T' && font[2] == 'T' && font[3] == 'O') {
    ext = "otf";
  } else if (font.size() >= 4 && font[0] == 0 && font[1] == 1 && font[2] == 0 && font[3] == 0) {
    ext = "ttf";
  } else {
    throw invalid("Choose a TrueType or OpenType font file.");
  }
  const std::string sha = hash::sha256_hex(font);
  const std::string path = std::string(kFontsDir) + "/" + sha + "." + std::string(ext);

  std::vector<ProjectFont> out;
  for (const fontfaces::Face& face : fontfaces::faces(font)) {
    if (face.oblique) throw invalid("Oblique fonts are not supported; choose a normal or italic face.");
    if (face.families.empty()) throw invalid("Font has no family name.");
    const std::string& family = face.families.front();
    if (family.empty() || family.size() > kMaxFamilyBytes || has_control(family)) {
      throw invalid("Font has an invalid family name.");
    }
    out.push_back(ProjectFont{family, face.weight, face.italic, path, sha});
  }
  // The result is never empty, which import_at relies on when it takes front().
  if (out.empty()) throw invalid("Font file cannot be parsed.");
  return out;
}

// One unreadable, unparsable or misnamed entry fails the whole listing, and with it an import,
// since import_at lists before it writes.
std::vector<ProjectFont> list_at(const fs::path& project) {
  const fs::path dir = font_dir(project, false);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};

  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    entries.push_back(it->path());
    if (entries.size() > kMaxFiles) throw invalid("Project font limit exceeded.");
  }
  // A failed increment can also end the loop, so the error is looked at once more; otherwise a
  // listing cut short would pass as complete.
  if (ec) throw AppError::from_error_code(ec);
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });

  std::vector<ProjectFont> out;
  std::uint64_t total = 0;
  for (const fs::path& file : entries) {
    const std::vector<std::uint8_t> data = bytes(file);
    total += data.size();
    if (total > kMaxTotalBytes) throw invalid("Project fonts exceed 256 MiB.");
    std::vector<ProjectFont> faces = parse(data);
    for (const ProjectFont& face : faces) {
      // The path rebuilt from the contents must be the one on disk, so a file edited in place,
      // whose hash has changed, fails here.
      if (!fsutil::same_path(project / face.path, file)) {
        throw invalid("Project font filename does not match its contents.");
      }
    }
    std::move(faces.begin(), faces.end(), std::back_inserter(out));
  }
  return out;
}

std::vector<std::uint8_t> read(std::string_view project_id, const ProjectFont& font) {
  const fs::path project = project_path(project_id);
  (void)font_dir(project, false);
  const std::string prefix = std::string(kFontsDir) + "/" + font.sha256;
  // The record comes from the caller, so its path must have exactly the form parse produces before
  // it is joined to the project folder; a path with .. in it cannot match.
  if (!is_hex64(font.sha256) || (font.path != prefix + ".ttf" && font.path != prefix + ".otf")) {
    throw invalid("Invalid project font path.");
  }
  std::vector<std::uint8_t> data = bytes(project / font.path);
  // Parsed anew from the bytes just read, so the record is compared with what the file holds now,
  // not with an earlier listing.
  const std::vector<ProjectFont> faces = parse(data);
  if (std::find(faces.begin(), faces.end(), font) == faces.end()) {
    throw invalid("Project font metadata or checksum mismatch.");
  }
  return data;
}

std::vector<ProjectFont> import(std::string_view project_id, const std::string& source_path) {
  return import_at(project_path(project_id), source_path);
}

std::vector<ProjectFont> import_at(const fs::path& project, const std::string& source_path) {
  // A throw anywhere below releases the lock, so a failed import never leaves it held.
  const std::lock_guard<std::mutex> hold(IMPORT_LOCK);
  // A path from a tool call: read only as the house admits an outside file.
  const std::vector<std::uint8_t> data = bytes_of(workspace::open_local_source(fs::path(source_path)));
  std::vector<ProjectFont> faces = parse(data);
  const std::vector<ProjectFont> existing = list_at(project);

  // The same family, weight and style with another hash would leave two files for one face, so a
  // single clash refuses the whole source.
  for (const ProjectFont& add : faces) {
    for (const ProjectFont& have : existing) {
      if (add.family == have.family && add.weight == have.weight && add.italic == have.italic &&
          add.sha256 != have.sha256) {
        throw invalid("This project already has different font bytes for that exact family, weight and style.");
      }
    }
  }
  const std::string& sha = faces.front().sha256;
  if (std::any_of(existing.begin(), existing.end(),
                  [&](const ProjectFont& have) { return have.sha256 == sha; })) {
    return faces;
  }

  const fs::path dir = font_dir(project, true);
  // Counted from the folder and not from the existing records, of which there is one per face: a
  // file with two faces would count twice.
  std::size_t count = 0;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    struct stat st {};
    if (!lstat_path(it->path(), st)) throw AppError::from_errno(errno);
    ++count;
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (ec) throw AppError::from_error_code(ec);
  // With kMaxFiles - 1 files present one more fits, and list_at accepts exactly kMaxFiles, so the
  // count stays within what a listing allows.
  if (count >= kMaxFiles || total + data.size() > kMaxTotalBytes) {
    throw invalid("Project font storage limit exceeded.");
  }

  // The temporary lies in the project folder, not in the fonts folder, named and moded as write
  // temporaries are: a crash leaves it where the start-up sweep removes it, and never as a stray
  // entry that would make every listing of the fonts fail.
  TempFile temp(project / (".tmp" + ids::random_alnum(6)));
  {
    Fd fd = value_or_throw(fsutil::create_new_file(temp.path(), 0600));
    const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
    check(fsutil::write_whole(fd, view, temp.path()));
    // Synced before the rename, so that the final name does not appear ahead of contents still on
    // their way to the disk.
    check(fsutil::sync_file(fd, temp.path()));
    // Closed explicitly because a delayed write error can surface only here, and it must stop the
    // import before the move.
    if (const int err = fd.close(); err != 0) throw AppError::from_errno(err);
  }
  check(fsutil::rename_no_replace(temp.path(), project / faces.front().path));
  // Disarmed only once the move has succeeded; a throw before this leaves the guard armed to
  // remove the temporary.
  temp.disarm();
  return faces;
}

}  // namespace zorv::carousel_fonts
