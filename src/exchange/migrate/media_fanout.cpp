/*
 * Moves duplicate media files out of projects that do not refer to them into an archive folder,
 * with a manifest saying where each one came from. run_cleanup stops when its marker exists;
 * otherwise it calls cleanup_legacy_fanout and writes the marker once no move and no hydration
 * update has failed. plan only reads: it hashes the candidates, searches each project's text for
 * their names and settles which copies stay. Manifest lines reach the disk before the renames they
 * describe, and fanout_reconcile brings manifest and archive back in step, so a run that was cut
 * short can simply be repeated.
 */
#include "migrate/media_fanout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "migrate/internal/listing.hpp"
#include "migrate/markers.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::migrate::media_fanout {

namespace {

// Also the size of a stack buffer in fanout_read_text, so raising it grows that frame; sha256_file
// keeps its buffer on the heap.
constexpr std::size_t kHashChunk = 65'536;
constexpr std::size_t kSniffBytes = 8'192;
// A file of exactly 67,108,864 bytes is still searched. One byte more makes the scan of its
// project incomplete, and plan then moves nothing out of that project.
constexpr std::uint64_t kTextLimit = 64ull * 1024 * 1024;

auto fanout_log() { return log::logger("zorv_lib::migrate::media_fanout"); }

// Invalid UTF-8 is replaced here, so the result may differ from the name on disk. It serves for
// matching, sorting and logs; candidates_in keeps the raw file name in rel_path for reaching the
// file.
std::string fanout_name(const fs::path& p) { return text::from_utf8_lossy(p.filename().native()); }

// The error number comes in as an argument, so callers must read errno before any other call can
// change it.
AppError fanout_errno(int err, const fs::path& at) {
  return AppError::io(io_kind_from_errno(err),
                      std::string(std::strerror(err)) + " at path " + text::from_utf8_lossy(at.native()));
}

// Closes the descriptor with the object.
struct FanoutFd {
  int fd = -1;
  // A failed open leaves fd negative and errno set; sha256_file reads errno directly after the
  // construction for that reason.
  explicit FanoutFd(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FanoutFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time, by when the number may belong to another
  // open file.
  FanoutFd(const FanoutFd&) = delete;
  FanoutFd& operator=(const FanoutFd&) = delete;
};

// One read(2), retried only when interrupted.
ssize_t fanout_read(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    // A short count is passed on as it is, and 0 means the end of the file. Callers that want the
    // whole file therefore loop until they get 0.
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Follows symbolic links, so a link to a regular file counts as a file; a failed lookup counts as
// no file.
bool fanout_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Does not follow links: a dangling link still occupies its name and so counts as an entry.
bool fanout_exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Marks the names the text holds in one of their forms; true when none is left.
bool fanout_mark(const std::vector<std::string>& names,
                 const std::vector<std::vector<std::string>>& forms, std::string_view text,
                 std::set<std::string>& referenced, bool by_file_name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names found in an earlier file are not searched for again, so the work per file shrinks as
    // the scan goes on.
    if (referenced.contains(names[i])) continue;
    bool found = false;
    if (by_file_name) {
      // A file that merely has the same name is no reference, but a longer name containing it is:
      // for "cat.png", a file "cat.png.json" marks it and another "cat.png" does not.
      found = text != names[i] && text.find(names[i]) != std::string_view::npos;
    } else {
      // glibc's memmem skips by pairs of bytes: names often begin with letters that prose is
      // full of, where a first-byte scan stops at nearly every byte.
      found = std::any_of(forms[i].begin(), forms[i].end(), [&](const std::string& f) {
        return ::memmem(text.data(), text.size(), f.data(), f.size()) != nullptr;
      });
    }
    if (found) referenced.insert(names[i]);
  }
  // Comparing the sizes works because only entries of names are ever inserted and plan passes each
  // name once. With a duplicate in names the sizes would never meet and the scan could not end
  // early.
  return referenced.size() == names.size();
}

// TooLarge is kept apart from PassedOver because it ends the scan as incomplete, while PassedOver
// lets scan_references go on to the next file.
enum class FanoutContent { PassedOver, TooLarge, Text };

// The whole text of a file that holds no zero byte in its first 8 KiB and is at most 64 MiB.
FanoutContent fanout_read_text(const fs::path& file, std::string& out) {
  FanoutFd f(file);
  if (f.fd < 0) return FanoutContent::PassedOver;
  std::string head(kSniffBytes, '\0');
  const ssize_t got = fanout_read(f.fd, head.data(), head.size());
  if (got < 0) return FanoutContent::PassedOver;
  head.resize(static_cast<std::size_t>(got));
  if (head.find('\0') != std::string::npos) return FanoutContent::PassedOver;
  // The size is checked only after the zero-byte test, so a huge binary file, such as a video, is
  // passed over and does not make the whole project incomplete.
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kTextLimit)
    return FanoutContent::TooLarge;
  // The descriptor already stands behind these bytes, so they must stay as the start of the text;
  // the loop below appends only what follows them.
  out = std::move(head);
  char buf[kHashChunk];
  for (;;) {
    const ssize_t n = fanout_read(f.fd, buf, sizeof buf);
    if (n < 0) return FanoutContent::PassedOver;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return FanoutContent::Text;
}

// The last line must stay equal to kColumnsLine without its line feed: fanout_reconcile looks for
// that text to tell the header from the entries.
std::string fanout_header() {
  std::string h;
  for (const std::string_view line : {
           std::string_view("Zorv \u2014 archived media fan-out debris"),
           std::string_view(""),
           std::string_view("Until 0.2.15 a synced image was copied into EVERY project, so the same"),
           std::string_view("files showed up in every project's Assets tab. These are those extra"),
           std::string_view("copies: files whose bytes existed in more than one project and which the"),
           std::string_view("project holding them never referenced. Nothing was deleted."),
           std::string_view(""),
           std::string_view("Layout mirrors the project id:"),
           std::string_view("  .media-fanout-archive-v1/<project id>/<original relative path>"),
           std::string_view(""),
           std::string_view("To put one back:"),
           std::string_view("  mv \"<project id>/images/<file>\" \"../projects/<project id>/images/\""),
           std::string_view(""),
           std::string_view("project id\tarchived at\toriginal path\tsha256"),
       }) {
    h += line;
    h += '\n';
  }
  return h;
}

std::string fanout_text_of(const fs::path& p) { return text::from_utf8_lossy(p.generic_string()); }

// Removes the named members of the project's hydration.json (left alone silently when it is no
// readable JSON object), except a member whose media file is in "images" again. False when the
// changed document could not be written.
bool fanout_drop_hydration(const std::string& project_id, const fs::path& project_dir,
                           const std::set<std::string>& names) {
  const fs::path file = project_dir / "hydration.json";
  auto bytes = fsutil::read_file_bytes(file);
  // A file that cannot be used is a success here. Reporting false would keep run_cleanup from
  // writing its marker, and the same file would stop it again at the next start.
  if (!bytes || !text::is_valid_utf8(*bytes)) return true;
  nlohmann::json doc = json::parse_outside_or_discarded(*bytes);
  if (!doc.is_object()) return true;
  bool removed = false;
  for (const std::string& name : names) {
    // The media file has been put back since, so its member describes a present file again and
    // stays.
    if (fanout_exists_entry(project_dir / "images" / name)) continue;
    // erase stands on the left so that it runs for each name; with removed first, the short
    // circuit would stop erasing after the first hit.
    removed = doc.erase(name) > 0 || removed;
  }
  // Without a removal the document is not written, so its formatting stays untouched.
  if (!removed) return true;
  std::string out = json::dump_pretty(doc);
  while (out.ends_with('\n')) out.pop_back();
  if (auto written = fsutil::write_atomic(file, out); !written) {
    fanout_log()->warn("media fan-out cleanup: {} hydration.json: {}", project_id, written.error().message());
    // False ends up in hydration_failed, which holds back the marker. The next run finds the same
    // names again through the manifest lines of the archived thumbnails.
    return false;
  }
  return true;
}

constexpr std::string_view kColumnsLine = "project id\tarchived at\toriginal path\tsha256\n";

// RESTORE.txt as its header (everything up to and including the column names) and its lines.
struct Manifest {
  std::string head;
  // Held without their line feeds; text() puts one behind each.
  std::vector<std::string> lines;
  bool changed = false;  // differs from the file
  // Media names of the archived orphan thumbnails, by project: their hydration members go.
  std::map<std::string, std::set<std::string>> thumbs;

  std::string text() const {
    std::string out = head;
    for (const std::string& l : lines) out += l + '\n';
    return out;
  }
};

// Empty fields are kept: "a\t\tb" gives "a", "" and "b", and an empty line gives one empty field.
// The views point into the line passed in, which must outlive them.
std::vector<std::string_view> fanout_fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return out;
    at = tab + 1;
  }
}

std::string fanout_line(const std::string& project_id, const fs::path& archive, const fs::path& dest,
                        const fs::path& rel_path, std::string_view sha256) {
  // For project p1 and images/cat.png the second field is normally "p1/images/cat.png". A
  // destination outside the archive is written as its full path instead, which fanout_reconcile
  // accepts because it checks for absolute paths.
  const fs::path rel = dest.lexically_relative(archive);
  const bool inside = !rel.empty() && *rel.begin() != "..";
  // Only the first 12 characters of the digest are written. An empty digest still leaves the last
  // tab in place, so the line keeps its four fields.
  return project_id + '\t' + fanout_text_of(inside ? rel : dest) + '\t' + fanout_text_of(rel_path) + '\t' +
         std::string(sha256.substr(0, 12));
}

void fanout_note_thumb(Manifest& m, std::string_view project_id, const fs::path& rel_path) {
  const std::string name = rel_path.filename().native();
  // The empty-path test must come before begin() is dereferenced. A file called just ".jpg" has no
  // media name in front of the ending and is ignored.
  if (rel_path.begin() == rel_path.end() || *rel_path.begin() != ".hydration-thumbs" || !name.ends_with(".jpg") ||
      name.size() <= 4)
    return;
  // ".hydration-thumbs/cat.png.jpg" is noted as "cat.png", the member name that
  // fanout_drop_hydration erases.
  m.thumbs[std::string(project_id)].insert(text::from_utf8_lossy(name.substr(0, name.size() - 4)));
}

// The manifest as the archive holds it: a line whose archived file is gone (its move never
// happened) or that repeats an earlier one goes; an archived file that no line names gets one,
// its original path read from where it lies. Reads only.
Manifest fanout_reconcile(const fs::path& archive) {
  Manifest m;
  const fs::path restore = archive / kRestoreFile;
  std::string text;
  if (auto old = fsutil::read_file_bytes(restore); old && text::is_valid_utf8(*old)) {
    text = std::move(*old);
  } else {
    // Starting from a fresh header does not set changed. With nothing archived and nothing to
    // move, no archive folder and no manifest are created.
    text = fanout_header();
  }
  std::string_view body;
  if (const auto at = text.find(kColumnsLine); at != std::string::npos) {
    m.head = text.substr(0, at + kColumnsLine.size());
    body = std::string_view(text).substr(at + kColumnsLine.size());
  } else {
    m.head = text;
  }
  std::set<fs::path> listed;
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (nl == std::string_view::npos) m.changed = true;  // the line feed goes back on
    const auto fields = fanout_fields(line);
    // A line without exactly four fields is no entry, perhaps a note somebody added: it is kept as
    // written unless it is empty, and in_archive does not count it.
    if (fields.size() != 4) {
      if (!line.empty()) m.lines.emplace_back(line);
      continue;
    }
    const fs::path at(fields[1]);
    // Normalising makes different spellings of one path equal, so "p1/./images/a.png" and
    // "p1/images/a.png" are seen as the same archived file, both here and in the walk below.
    const fs::path file = (at.is_absolute() ? at : archive / at).lexically_normal();
    if (!fanout_is_file(file) || !listed.insert(file).second) {
      m.changed = true;
      continue;
    }
    m.lines.emplace_back(line);
    // Entries of earlier runs are noted too. A run that stopped between moving a thumbnail and
    // updating hydration.json is completed this way.
    fanout_note_thumb(m, fields[0], fs::path(fields[2]));
  }
  std::vector<std::pair<fs::path, std::string>> unlisted;  // path, project id
  for (const fs::path& project : migrate::internal::folder_entries(archive)) {
    std::error_code ec;
    if (project.filename() == kRestoreFile || !fs::is_directory(fs::symlink_status(project, ec))) continue;
    for (fs::recursive_directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code, because the loop condition tests ec: one entry whose type cannot be
      // read is skipped without ending the walk of the project.
      std::error_code type_ec;
      if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
      const fs::path file = it->path().lexically_normal();
      if (fsutil::is_atomic_write_temp(file.filename().native()) || listed.contains(file)) continue;
      unlisted.emplace_back(file, fanout_name(project));
    }
  }
  // Directory order is arbitrary; sorting gives the added lines the same order on each run.
  std::sort(unlisted.begin(), unlisted.end());
  for (const auto& [file, project_id] : unlisted) {
    // A name that fanout_free_path numbered keeps its number here: "p1/images/cat (2).png" gives
    // "images/cat (2).png", since the first name cannot be told from the archive alone.
    const fs::path rel_path = file.lexically_relative(archive / project_id);
    auto digest = sha256_file(file);
    // An archived file that cannot be hashed is still listed, with an empty last field.
    m.lines.push_back(fanout_line(project_id, archive, file, rel_path, digest ? *digest : std::string()));
    fanout_note_thumb(m, project_id, rel_path);
    m.changed = true;
  }
  return m;
}

// unique_path that also passes over the names already given to earlier moves of this run.
fs::path fanout_free_path(const fs::path& dir, const fs::path& name, std::set<fs::path>& taken) {
  fs::path p = fsutil::unique_path(dir, name.native());
  // The destinations are all chosen before the first rename, so a name promised to an earlier move
  // is not on disk yet and has to be looked up in taken.
  if (taken.contains(p)) {
    const std::string text = text::from_utf8_lossy(name.native());
    std::string stem = text;
    std::optional<std::string> ext;
    // The number goes before the last extension: "cat.png" becomes "cat (2).png" and "a.tar.gz"
    // becomes "a.tar (2).gz". A name whose only dot comes first, like ".env", is all stem and
    // becomes ".env (2)".
    if (const auto dot = text.rfind('.'); text != ".." && dot != std::string::npos && dot != 0) {
      stem = text.substr(0, dot);
      ext = text.substr(dot + 1);
    }
    for (std::uint64_t n = 2;; ++n) {
      p = dir / (stem + " (" + std::to_string(n) + ")" + (ext ? "." + *ext : std::string()));
      if (!taken.contains(p) && !fanout_exists_entry(p)) break;
    }
  }
  taken.insert(p);
  return p;
}

}  // namespace

std::expected<std::string, AppError> sha256_file(const fs::path& file) {
  FanoutFd f(file);
  if (f.fd < 0) return std::unexpected(fanout_errno(errno, file));
  hash::Sha256 h;
  std::vector<char> buf(kHashChunk);
  // A read error part of the way through gives an error and never the digest of a part, which
  // could pass for that of another file.
  for (;;) {
    const ssize_t n = fanout_read(f.fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(fanout_errno(errno, file));
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return h.finish_hex();
}

std::vector<std::string> reference_forms(std::string_view name) {
  std::vector<std::string> out{std::string(name)};
  // dump is called without ASCII escaping, so accented letters stay as they are, and with the
  // replacing error handler, so that invalid UTF-8 does not throw.
  std::string escaped =
      nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto first = escaped.find_first_not_of('"');
  if (first == std::string::npos) {
    escaped.clear();
  } else {
    // Cuts off the quotes that dump puts around the text. The name a"b.png is dumped as "a\"b.png"
    // and gives the form a\"b.png, as it would stand inside a JSON file.
    escaped = escaped.substr(first, escaped.find_last_not_of('"') - first + 1);
  }
  // A name without characters to escape has a single form, which spares a second search of each
  // text.
  if (escaped != name) out.push_back(std::move(escaped));
  return out;
}

SystemTime project_created_at(const fs::path& dir) {
  struct statx sx {};
  // stx_mask tells which times the file system really supplied: the birth time is preferred, then
  // the modification time. With neither, the result is the epoch, which makes the project count as
  // the oldest when plan picks a keeper.
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    const auto at = [](const statx_timestamp& t) {
      return SystemTime(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    };
    if (sx.stx_mask & STATX_BTIME) return at(sx.stx_btime);
    if (sx.stx_mask & STATX_MTIME) return at(sx.stx_mtime);
  }
  return SystemTime{};
}

std::vector<Candidate> candidates_in(const fs::path& project_dir) {
  std::vector<Candidate> out;
  const fs::path images = project_dir / "images";
  for (const fs::path& entry : migrate::internal::folder_entries(images)) {
    const std::string name = fanout_name(entry);
    if (name.starts_with('.') || !fanout_is_file(entry)) continue;
    auto digest = sha256_file(entry);
    // A file that cannot be hashed is no candidate: it is neither moved nor counted as a copy of
    // another.
    if (!digest) continue;
    out.push_back({name, fs::path("images") / entry.filename(), std::move(*digest), false});
  }
  for (const fs::path& entry : migrate::internal::folder_entries(project_dir / ".hydration-thumbs")) {
    const std::string name = fanout_name(entry);
    if (name.starts_with('.') || !name.ends_with(".jpg") || name.size() <= 4 || !fanout_is_file(entry))
      continue;
    // The candidate bears the name of the media file, not of the thumbnail: "cat.png.jpg" is
    // looked for in the texts as "cat.png".
    std::string stem = name.substr(0, name.size() - 4);
    // The thumbnail of a media file that is still there is no copy of its own.
    std::string raw_stem = entry.filename().native();
    // The lookup on disk needs the raw bytes, as the lossy name may not exist there. The length
    // test above ensures that more than four bytes are present.
    raw_stem.resize(raw_stem.size() - 4);
    if (fanout_exists_entry(images / raw_stem)) continue;
    auto digest = sha256_file(entry);
    if (!digest) continue;
    out.push_back({std::move(stem), fs::path(".hydration-thumbs") / entry.filename(),
                   std::move(*digest), true});
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.rel_path < b.rel_path; });
  return out;
}

ScanResult scan_references(const fs::path& project_dir, const std::vector<std::string>& names) {
  ScanResult result;
  // With no names to look for, the project is not walked at all, so an oversized text file cannot
  // get it skipped.
  if (names.empty()) return result;
  std::vector<std::vector<std::string>> forms;
  forms.reserve(names.size());
  for (const std::string& n : names) forms.push_back(reference_forms(n));
  std::vector<fs::path> stack{project_dir};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    // The exceptions below apply to the project's own folder only; a folder "images" or a
    // "hydration.json" deeper down is searched like the rest.
    const bool top = dir == project_dir;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      // Links are not followed: a linked folder is not entered, which also rules out endless
      // loops, and a linked file is not read.
      const fs::file_status st = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      const std::string raw = path.filename().native();
      if (fs::is_directory(st)) {
        if (!(top && (raw == "images" || raw == ".hydration-thumbs"))) stack.push_back(path);
        continue;
      }
      // hydration.json has members named after media files. Searching it would make those names
      // look referenced when no text of the project uses them.
      if (!fs::is_regular_file(st) || (top && raw == "hydration.json")) continue;
      if (text::is_valid_utf8(raw) && fanout_mark(names, forms, raw, result.referenced, true))
        return result;
      std::string content;
      switch (fanout_read_text(path, content)) {
        case FanoutContent::PassedOver:
          // This continue belongs to the for loop, not to the switch: the next directory entry
          // follows.
          continue;
        case FanoutContent::TooLarge:
          // The unread file might hold a reference, so nothing can be called unreferenced any more
          // and the rest of the walk would be wasted.
          result.complete = false;
          return result;
        case FanoutContent::Text:
          break;
      }
      // The names were made by the same lossy conversion, so converting the text as well lets a
      // name with replaced bytes still match.
      if (!text::is_valid_utf8(content)) content = text::from_utf8_lossy(content);
      if (fanout_mark(names, forms, content, result.referenced, false)) return result;
    }
  }
  return result;
}

std::expected<Plan, AppError> plan(const fs::path& data_root) {
  Plan out;
  const fs::path projects = data_root / "projects";
  std::error_code ec;
  if (!fs::is_directory(projects, ec)) return out;
  fs::directory_iterator it(projects, ec);
  // A projects folder that exists but cannot be opened is an error; a missing one, handled above,
  // is just an empty plan.
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  std::vector<std::pair<std::string, fs::path>> ids;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(AppError::from_error_code(ec));
    const std::string id = fanout_name(it->path());
    std::error_code dir_ec;
    if (id.starts_with('.') || !fs::is_directory(it->path(), dir_ec)) continue;
    ids.emplace_back(id, it->path());
  }
  std::sort(ids.begin(), ids.end());

  std::map<std::string, std::vector<Candidate>> candidates;
  std::map<std::string, std::set<std::string>> holders;  // digest -> project ids
  for (const auto& [id, dir] : ids) {
    auto& list = candidates[id];
    list = candidates_in(dir);
    // Two copies inside one project count as one holder, so they alone never lead to a move.
    // Projects whose scan turns out incomplete are counted as holders too.
    for (const Candidate& c : list) holders[c.sha256].insert(id);
  }

  std::map<std::string, std::set<std::string>> referenced;  // complete scans only
  std::set<std::string> skipped;
  for (const auto& [id, dir] : ids) {
    std::vector<std::string> names;
    for (const Candidate& c : candidates[id]) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    // The names must be free of duplicates for the size comparison in fanout_mark.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    ScanResult scan = scan_references(dir, names);
    if (!scan.complete) {
      skipped.insert(id);
      out.skipped.push_back(id);
    } else {
      referenced[id] = std::move(scan.referenced);
    }
  }

  // Bytes that a scanned project refers to need no keeper, as that project's own copy stays. If a
  // and b hold the same image and only b mentions it, the copy in a moves even when a is older.
  std::set<std::string> protected_digests;
  for (const auto& [id, refs] : referenced) {
    for (const Candidate& c : candidates[id])
      if (refs.contains(c.name)) protected_digests.insert(c.sha256);
  }
  std::map<std::string, SystemTime> created;
  for (const auto& [id, dir] : ids) created[id] = project_created_at(dir);
  std::map<std::string, std::string> keeper;  // digest -> project id
  for (const auto& [digest, by] : holders) {
    if (by.size() < 2 || protected_digests.contains(digest)) continue;
    std::optional<std::string> best;
    for (const std::string& id : by) {
      // Whether a skipped project refers to its copy is unknown, so it is not relied on as keeper;
      // if all holders are skipped, no keeper is set.
      if (skipped.contains(id)) continue;
      if (!best || created[id] < created[*best]) best = id;  // ids ascend: ties keep the smaller
    }
    if (best) keeper[digest] = *best;
  }

  // Only completely scanned projects are visited. If a, b and c hold the same bytes, none refers
  // to them and b was created first, b is the keeper and the copies in a and c move.
  for (const auto& [id, refs] : referenced) {
    for (const Candidate& c : candidates[id]) {
      if (holders[c.sha256].size() < 2 || refs.contains(c.name)) continue;
      if (const auto k = keeper.find(c.sha256); k != keeper.end() && k->second == id) continue;
      out.moves.push_back({id, c.name, c.rel_path, c.sha256, c.is_thumb});
    }
  }
  std::sort(out.moves.begin(), out.moves.end(), [](const Move& a, const Move& b) {
    if (a.project_id != b.project_id) return a.project_id < b.project_id;
    return a.rel_path < b.rel_path;
  });
  return out;
}

std::expected<Report, AppError> cleanup_legacy_fanout(const fs::path& data_root) {
  auto planned = plan(data_root);
  if (!planned) return std::unexpected(std::move(planned.error()));
  Report report;
  report.skipped = planned->skipped;
  const fs::path archive = data_root / kArchiveFolder;
  // What an interrupted run left: the temporary of a manifest write that was cut short goes, its
  // manifest is made to match the archive again, and the orphan thumbnails it moved lose their
  // hydration members.
  (void)fsutil::remove_stale_write_temporaries(archive);
  Manifest manifest = fanout_reconcile(archive);
  const auto write_manifest = [&]() -> std::expected<void, AppError> {
    if (auto made = fsutil::create_dir_all(archive); !made) return std::unexpected(std::move(made.error()));
    // Turns a path that is there but is no folder into a clear error before the manifest is
    // written.
    if (std::error_code ec; !fs::is_directory(archive, ec)) return std::unexpected(fanout_errno(ENOTDIR, archive));
    if (auto written = fsutil::write_atomic(archive / kRestoreFile, manifest.text()); !written)
      return std::unexpected(std::move(written.error()));
    manifest.changed = false;
    return {};
  };

  struct Planned {
    // Points into planned->moves, which must not change until the moves are done.
    const Move* move;
    fs::path source, folder, dest;
  };
  std::vector<Planned> moves;
  std::set<fs::path> taken;
  for (const Move& m : planned->moves) {
    const fs::path folder = archive / m.project_id / m.rel_path.parent_path();
    // The destination mirrors the project: images/cat.png of p1 goes to p1/images/cat.png below
    // the archive, or to a numbered name when that one is in use.
    moves.push_back({&m, data_root / "projects" / m.project_id / m.rel_path, folder,
                     fanout_free_path(folder, m.rel_path.filename(), taken)});
    manifest.lines.push_back(fanout_line(m.project_id, archive, moves.back().dest, m.rel_path, m.sha256));
    manifest.changed = true;
  }
  // Every line is on disk before its move, so a stop anywhere leaves each archived file listed
  // (the next run drops the lines of the moves that did not happen).
  if (manifest.changed)
    if (auto written = write_manifest(); !written) return std::unexpected(std::move(written.error()));

  // One failed move does not stop the others. It is counted, and the count later keeps run_cleanup
  // from writing the marker.
  for (const Planned& p : moves) {
    const Move& m = *p.move;
    if (auto made = fsutil::create_dir_all(p.folder); !made) {
      fanout_log()->warn("media fan-out cleanup: {}: {}", p.folder.string(), made.error().message());
      ++report.failed;
      continue;
    }
    if (auto moved = fsutil::rename_no_replace(p.source, p.dest); !moved) {
      // A failure to flush after the rename: the file has moved all the same.
      if (fanout_exists_entry(p.source) || !fanout_exists_entry(p.dest)) {
        fanout_log()->warn("media fan-out cleanup: {} \u2192 {}: {}", p.source.string(), p.dest.string(),
                           moved.error().message());
        ++report.failed;
        continue;
      }
    }
    ++report.archived;
    report.archived_by_project[m.project_id].push_back(m.name);
    // Joins the thumbnails noted by fanout_reconcile, so the loop below serves this run and
    // interrupted earlier ones alike.
    if (m.is_thumb) manifest.thumbs[m.project_id].insert(m.name);
  }

  for (const auto& [id, names] : manifest.thumbs)
    if (!fanout_drop_hydration(id, data_root / "projects" / id, names)) report.hydration_failed = true;

  if (report.failed > 0) {
    // The lines of the moves that failed go again.
    manifest = fanout_reconcile(archive);
    if (manifest.changed)
      if (auto written = write_manifest(); !written) return std::unexpected(std::move(written.error()));
  }
  // Counts the entries of all runs, while report.archived covers this run alone.
  for (const std::string& line : manifest.lines)
    if (fanout_fields(line).size() == 4) ++report.in_archive;
  return report;
}

void run_cleanup(const fs::path& data_root) noexcept {
  try {
    const fs::path marker = data_root / kMarker;
    // The marker's presence alone ends the repair for this data root. Each early return below
    // leaves it unwritten, so the work is tried again at the next start.
    if (fanout_exists_entry(marker)) return;
    auto done = cleanup_legacy_fanout(data_root);
    if (!done) {
      fanout_log()->warn("media fan-out cleanup deferred: {}", done.error().message());
      return;
    }
    for (const auto& [id, names] : done->archived_by_project) {
      std::string joined;
      for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
      fanout_log()->info("media fan-out cleanup: {} \u2014 archived {} legacy file(s): {}", id,
                         names.size(), joined);
    }
    // Skipped projects do not hold back the marker: they are named in the log and in the marker's
    // text, and are not tried again.
    for (const std::string& id : done->skipped)
      fanout_log()->warn("media fan-out cleanup: {} skipped, reference scan incomplete \u2014 nothing moved", id);
    if (done->archived > 0) {
      fanout_log()->info(
          "media fan-out cleanup: archived {} file(s) into {} \u2014 nothing was deleted, {} explains how "
          "to put them back",
          done->archived, (data_root / kArchiveFolder).string(), kRestoreFile);
    }
    if (done->failed > 0) {
      fanout_log()->warn("media fan-out cleanup: {} move(s) failed \u2014 retrying on the next launch",
                         done->failed);
      return;
    }
    if (done->hydration_failed) {
      fanout_log()->warn("media fan-out cleanup: hydration markers not updated \u2014 retrying on the next launch");
      return;
    }
    std::string skipped;
    for (const std::string& id : done->skipped) skipped += (skipped.empty() ? "" : ",") + id;
    // Uses in_archive so that files moved by an interrupted earlier run are included. With 12
    // entries and two skipped projects the outcome reads "media-fanout-cleanup archived=12
    // skipped=p3,p7".
    migrations::write_marker(marker, "media-fanout-cleanup archived=" + std::to_string(done->in_archive) +
                                         " skipped=" + (skipped.empty() ? "none" : skipped));
  } catch (const std::exception& e) {
    fanout_log()->warn("media fan-out cleanup deferred: {}", e.what());
  }
}

}  // namespace zorv::migrate::media_fanout
