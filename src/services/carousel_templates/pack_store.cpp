/*
 * Finds, opens and checks template packs on disk. A pack's file is reached in two steps: pack_file
 * turns a relative path into an open descriptor, and read_pack_file drains that descriptor under a
 * byte limit. load_at joins those steps to the manifest reader and verify; get wraps it in
 * identifier, link and identity checks; catalog runs get on each visible folder entry, so one
 * broken pack becomes an error row instead of failing the list. Fonts take the same open-then-read
 * path before their bytes are held against the manifest. A broken rule travels back as a status
 * 400 error, a failed system call as its errno.
 */
#include "carousel_templates/pack_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/blank_pack.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::carousel_templates {
namespace {

constexpr const char* kOutsidePath = "Template path must remain inside its pack.";
constexpr const char* kLinked = "Template packs cannot contain symbolic links.";
constexpr const char* kOutsideOrLarge =
    "Template file is outside its pack or exceeds the size limit.";

std::unexpected<AppError> refuse(const char* message) { return std::unexpected(invalid(message)); }
std::unexpected<AppError> os_error(int err) { return std::unexpected(AppError::from_errno(err)); }

// The components of a relative path that stays inside its base: no root, no backslash, no NUL,
// no ".." anywhere and no "." in front; repeated separators and inner "." components vanish.
std::optional<std::vector<std::string>> inside_components(std::string_view relative) {
  // Without this test a leading slash would vanish as an empty piece, and "/a/b" would pass as
  // "a/b".
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  // The explicit length 2 keeps the NUL in the search set. A NUL inside a name would cut it short
  // once c_str() hands it to a system call.
  if (relative.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  bool first = true;
  std::size_t at = 0;
  // "fonts//./a.ttf" gives {"fonts", "a.ttf"}, while "./a.ttf" is refused. A trailing slash leaves
  // one last empty piece, which is skipped, so "a/" gives {"a"}.
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    if (piece == "..") return std::nullopt;
    if (piece == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    out.emplace_back(piece);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool finite4(const std::array<float, 4>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]);
}

// The manifest's content, once it read: identifiers, sizes, the passed verification, then each
// page and its slices.
std::expected<void, AppError> verify(const Manifest& m) {
  if (auto ok = identifier(m.pack_id); !ok) return ok;
  const std::size_t pages = m.pages.size();
  if (m.schema_version != 1 || pages < 1 || pages > 150 || m.source_page_count != pages ||
      m.fonts.size() > 100) {
    return refuse("Unsupported or oversized template pack.");
  }
  // Every listed comparison has to pass: a single entry whose "passed" is absent, not a boolean or
  // false refuses the pack, as does an empty list or any compilation error.
  const auto& checked = m.verification.checked_pages;
  bool passed = m.verification.compilation_errors.empty() && !checked.empty();
  for (const nlohmann::json& entry : checked) {
    if (!passed) break;
    const auto it = entry.is_object() ? entry.find("passed") : entry.end();
    passed = entry.is_object() && it != entry.end() && it->is_boolean() && it->get<bool>();
  }
  if (!passed) {
    return refuse(
        "Pack requires successful compilation and at least one passed visual source comparison.");
  }
  // Runs only after the loop above has proved that each entry is an object. Pages count from 1
  // here, so with 3 pages the values 1 to 3 are accepted.
  for (const nlohmann::json& entry : checked) {
    const auto page = entry.find("page");
    const auto digest = entry.find("svg_sha256");
    // A non-negative integer written without sign, fraction or exponent reads as unsigned.
    const bool page_ok = page != entry.end() && page->is_number_unsigned() &&
                         page->get<std::uint64_t>() >= 1 && page->get<std::uint64_t>() <= pages;
    if (!page_ok || digest == entry.end() || !digest->is_string()) {
      return refuse("Visual comparison must identify its source page and SVG hash.");
    }
  }
  // The views point into the manifest's own id strings, which outlive this set.
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < pages; ++i) {
    const Page& p = m.pages[i];
    if (p.source_page != i + 1) return refuse("Source pages must be complete and in order.");
    if (auto ok = identifier(p.id); !ok) return ok;
    if (!ids.insert(p.id).second || p.text_slots.size() > 1000 || p.slices.empty() ||
        p.slices.size() > 5) {
      return refuse("Invalid template page or slices.");
    }
    const auto& vb = p.view_box;
    const float width = vb[2], height = vb[3];
    // The limits are tested after scaling by about four thirds: a width of 4800 becomes about 6400
    // and is refused. The origin must be exactly 0, 0, which lets the slice checks below use width
    // and height as the page's right and bottom edges.
    if (!finite4(vb) || !(width * 1.3333334F <= 6000.0F) || !(height * 1.3333334F <= 2500.0F) ||
        !(width > 0) || !(height > 0) || vb[0] != 0 || vb[1] != 0) {
      return refuse("Template canvas exceeds rendering bounds.");
    }
    for (std::size_t j = 0; j < p.slices.size(); ++j) {
      const Slice& s = p.slices[j];
      const auto& r = s.view_box;
      // Slice indexes count from 0, unlike source pages. The right and bottom edges may overshoot
      // by 0.01 to absorb float rounding; the left and top edges get no such slack.
      if (!finite4(r) || s.index != j || !(r[0] + r[2] <= width + 0.01F) ||
          !(r[1] + r[3] <= height + 0.01F) || !(r[2] > 0) || !(r[3] > 0) || !(r[0] >= 0) ||
          !(r[1] >= 0)) {
        return refuse("Template slice falls outside its page.");
      }
      const auto& px = s.pixels_96dpi;
      // A slice 810 wide should measure 810 * 4 / 3 = 1080 pixels, so 1079 to 1081 is accepted.
      if (!std::isfinite(px[0]) || !std::isfinite(px[1]) ||
          !(std::fabs(px[0] - r[2] * 4.0F / 3.0F) <= 1.0F) ||
          !(std::fabs(px[1] - r[3] * 4.0F / 3.0F) <= 1.0F)) {
        return refuse("Template slice pixel size disagrees with its geometry.");
      }
    }
  }
  return {};
}

}  // namespace

AppError invalid(std::string message) { return AppError::client(400, std::move(message)); }

// The length counts bytes. With no dot or slash allowed, an accepted identifier is a single folder
// name that can be joined to root() without leaving it; get and import_pack both rely on this.
std::expected<void, AppError> identifier(std::string_view id) {
  if (id.empty() || id.size() > 100) return refuse("Invalid template identifier.");
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return refuse("Invalid template identifier.");
  }
  return {};
}

fs::path root() { return fsutil::data_root() / "carousel-templates"; }

// The base itself may be a link, because only the components below it are refused as links;
// callers that forbid a linked pack test the folder with lstat first. The limit applies to the
// size at opening, so a reader must still count what it reads.
std::expected<PackFile, AppError> pack_file(const fs::path& base, std::string_view relative,
                                            std::uint64_t limit) {
  const auto components = inside_components(relative);
  if (!components) return refuse(kOutsidePath);

  // The walk goes from one opened folder to the next without following a link, so what is
  // judged below is what gets opened, whatever changes on the way.
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_error(errno);
  // An accepted path has at least one component, so this cannot wrap.
  const std::size_t last = components->size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    const char* name = (*components)[i].c_str();
    struct stat st {};
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode)) return refuse(kLinked);
    if (i == last) break;
    // A link put in the folder's place after the fstatat makes this open fail instead of being
    // followed.
    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno == ELOOP ? refuse(kLinked) : os_error(errno);
    dir = std::move(next);
  }

  // This check goes by name and also supplies the canonical path stored in the result. The
  // descriptor below is opened from dir, not from this path.
  fs::path joined = base;
  for (const std::string& c : *components) joined /= c;
  std::error_code ec;
  const fs::path canonical_file = fs::canonical(joined, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  const fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  if (!fsutil::is_within(canonical_file, canonical_base) || canonical_file == canonical_base) {
    return refuse(kOutsideOrLarge);
  }

  if (auto hook = pack_file_before_open_hook.value_or(nullptr)) hook(joined);
  // Non-blocking, so that a FIFO or device put in the file's place cannot hold the thread.
  Fd fd(::openat(dir.get(), components->back().c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return refuse(kLinked);
    if (errno == ENXIO) return refuse(kOutsideOrLarge);  // a socket or a FIFO with no writer
    return os_error(errno);
  }
  struct stat st {};
  // Type and size come from the open descriptor, so they describe the very file that will be read.
  // A directory can be opened read-only and is turned away here; a file of exactly the limit is
  // accepted.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return refuse(kOutsideOrLarge);
  }
  return PackFile{canonical_file, std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Reading starts at the descriptor's current offset, so a PackFile yields its contents once.
std::expected<std::string, AppError> read_pack_file(PackFile& file, std::uint64_t limit) {
  std::string out;
  // The spare byte lets the end of the file show without growing the buffer: a 10-byte file gets
  // 11 bytes, and the read after the tenth still has room to answer 0.
  out.resize(static_cast<std::size_t>(std::min(file.size, limit)) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // The buffer never exceeds limit + 1, so filling that last byte proves the file is too long.
      // Otherwise it grows by at least one byte, since a zero-length read would look like the end
      // of the file.
      if (have > limit) return refuse(kOutsideOrLarge);
      out.resize(std::min<std::uint64_t>(limit + 1, have * 2 + 4096));
    }
    const ssize_t n = ::read(file.fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return refuse(kOutsideOrLarge);
  out.resize(have);
  return out;
}

// The folder's name is not compared with pack_id here, so an import source may have any name; get
// makes that comparison for installed packs.
std::expected<Manifest, AppError> load_at(const fs::path& pack_dir) {
  auto file = pack_file(pack_dir, "manifest.json", kManifestLimit);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = read_pack_file(*file, kManifestLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = read_manifest(*bytes);
  if (!manifest) return std::unexpected(manifest.error().to_app_error());
  if (auto ok = verify(*manifest); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*manifest);
}

std::expected<Manifest, AppError> get(std::string_view id) {
  // Must come before the id is joined to root(), since it is what keeps the path inside.
  if (auto ok = identifier(id); !ok) return std::unexpected(std::move(ok.error()));
  if (id == kBlankPackId) {
    if (auto ok = ensure_blank_pack(); !ok) return std::unexpected(std::move(ok.error()));
  }
  const fs::path dir = root() / std::string(id);
  struct stat st {};
  // lstat sees the link itself, whereas pack_file would follow it when opening the base.
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (S_ISLNK(st.st_mode)) return refuse("Linked packs are not allowed.");
  auto manifest = load_at(dir);
  if (!manifest) return manifest;
  // A folder copied or renamed by hand is refused, so a pack answers only to its own identifier.
  if (manifest->pack_id != id) return refuse("Template pack identity mismatch.");
  return manifest;
}

std::expected<nlohmann::json, AppError> catalog() {
  if (auto ok = ensure_blank_pack(); !ok) return std::unexpected(std::move(ok.error()));
  nlohmann::json packs = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  const fs::path dir = root();
  struct stat st {};
  // A missing root is an empty catalog. Other stat failures fall through to opendir, which reports
  // its own error.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    return nlohmann::json{{"errors", errors}, {"packs", packs}};
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return os_error(errno);
  struct Listed {
    std::string name;
    std::string pack_id;
    std::size_t pages;
  };
  std::vector<Listed> loaded;
  for (;;) {
    // readdir answers null both at the end and on failure, and only errno tells them apart; the
    // calls made for the previous entry may have left it set.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return os_error(errno);
      break;
    }
    // The raw bytes are used for the lookup and the lossy copy for the answer, because JSON text
    // must be valid UTF-8. A stray "notes.txt" gets an error row, since its dot fails the
    // identifier check.
    const std::string raw = entry->d_name;
    const std::string name = text::from_utf8_lossy(raw);
    if (name.starts_with(".")) continue;
    auto manifest = get(raw);
    if (manifest) {
      loaded.push_back({manifest->name, manifest->pack_id, manifest->pages.size()});
    } else {
      errors.push_back({{"error", manifest.error().message()}, {"pack_id", name}});
    }
  }
  // Names compare byte by byte, so "Zoo" comes before "apple"; equal names keep the order of the
  // listing.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const Listed& a, const Listed& b) { return a.name < b.name; });
  for (const Listed& l : loaded) {
    packs.push_back({{"name", l.name}, {"pack_id", l.pack_id}, {"pages", l.pages}});
  }
  return nlohmann::json{{"errors", std::move(errors)}, {"packs", std::move(packs)}};
}

// The files and faces at one index belong to the font at that index in the list. The first failure
// discards everything gathered so far, and db is left unset.
std::expected<PackFonts, AppError> verified_fonts(const fs::path& pack_dir,
                                                  const std::vector<Font>& list) {
  PackFonts out;
  for (const Font& font : list) {
    for (std::size_t at = 0; at < font.family.size();) {
      if (text::is_control(text::next_code_point(font.family, at))) {
        return refuse("Font family contains control characters.");
      }
    }
    auto file = pack_file(pack_dir, font.path, kFontLimit);
    if (!file) return std::unexpected(std::move(file.error()));
    auto bytes = read_pack_file(*file, kFontLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Compared before parsing, so the face reader only sees bytes that match the manifest.
    if (hash::sha256_hex(*bytes) != font.sha256) {
      return std::unexpected(invalid("Font checksum mismatch: " + font.family));
    }
    std::vector<std::uint8_t> data(bytes->begin(), bytes->end());
    std::vector<fontfaces::Face> faces = fontfaces::faces(data);
    if (faces.empty()) return std::unexpected(invalid("Unreadable font: " + font.family));
    // A font file may hold several faces; one of them must match weight, italic flag and family
    // together. An oblique face never matches, even for an italic font.
    const bool found = std::any_of(faces.begin(), faces.end(), [&](const fontfaces::Face& f) {
      const bool style = !f.oblique && f.italic == font.italic;
      return f.weight == font.weight && style &&
             std::find(f.families.begin(), f.families.end(), font.family) != f.families.end();
    });
    if (!found) {
      return std::unexpected(invalid("Font family is not present in imported font: " + font.family));
    }
    out.files.push_back(std::move(data));
    out.faces.push_back(std::move(faces));
  }
  return out;
}

std::expected<PackFonts, AppError> fonts(const fs::path& pack_dir, const std::vector<Font>& list) {
  auto out = verified_fonts(pack_dir, list);
  // The database is built from the checked bytes, and only when every font passed.
  if (out) out->db = fontdb::fontdb_exact(out->files).db;
  return out;
}

}  // namespace zorv::carousel_templates
