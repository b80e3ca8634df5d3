/*
 * Keeps a record on disk for scratch folders made outside the data root, so that a later process
 * can find and remove what a killed one left. make() writes the record before the folder exists,
 * the attach calls add to it, and remove() or forget() ends it. At start-up retire_outside_scratch
 * moves the record folder aside as a whole, so it has to run before new records are made.
 * remove_retired_outside_scratch then reads the retired records and deletes the folders that still
 * match. Both ways of removal share remove_opening_up and remove_worktree_entry.
 */
#include "store/outside_scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "store/internal/file_identity.hpp"
#include "store/internal/fs_posix.hpp"
#include "store/internal/retired_folders.hpp"

namespace zorv::fsutil {

namespace {

// The live record folder's own name lacks this longer prefix, so the sweep can run beside new
// records without taking them for retired ones.
constexpr std::string_view kOutsideRetiredPrefix = ".outside-scratch-retired-";
constexpr std::string_view kRecordSuffix = ".record";

std::shared_ptr<spdlog::logger> outside_log() { return log::logger("fsutil"); }

AppError outside_error(int err, const std::string& what) {
  return AppError(app_error::Io{io_kind_from_errno(err), err, what + ": " + os_error_text(err)});
}

// One line per folder: "<hex of the path>" and, once it exists, " <dev> <ino> <birth s> <ns>";
// or "w <hex of a git common folder> <hex of a worktree's path>" for git's entry of that
// worktree.
constexpr std::string_view kWorktreeEntryMark = "w";

// `id` is empty both for a worktree line and for a folder recorded before it existed, so
// `worktree` has to be tested first to tell the two apart.
struct RecordLine {
  fs::path path;
  std::optional<internal::FileIdentity> id;
  fs::path worktree;  // set for a worktree entry line
};

// Hex keeps spaces and newlines in a path from being read as separators. The leading slash is
// required so that a damaged record cannot name something relative to the working folder:
// "2f746d70" gives "/tmp", "746d70" is refused.
std::optional<fs::path> absolute_path_of_hex(std::string_view hex) {
  const auto bytes = hash::hex_decode(hex);
  if (!bytes || bytes->empty() || (*bytes)[0] != '/') return std::nullopt;
  return fs::path(std::string(bytes->begin(), bytes->end()));
}

template <class T> std::optional<T> parse_record_number(std::string_view text) {
  T value{};
  // The number must fill the field: "12" is taken, while "12x", an empty field or a value too
  // large for T is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One bad line refuses the whole record, so the sweep does not act on half of it. An empty text is
// a valid record with no lines.
std::optional<std::vector<RecordLine>> parse_record(std::string_view text) {
  std::vector<RecordLine> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // A last line without its newline counts as cut off, since a number that lost its final digits
    // would still parse.
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::vector<std::string_view> fields;
    // Splits at single spaces: two in a row give an empty field, which counts towards the number
    // of fields, while one trailing space adds none.
    while (!line.empty()) {
      const std::size_t space = line.find(' ');
      fields.push_back(line.substr(0, space));
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    // Folder lines have one or five fields, so three fields that start with the mark cannot be
    // mistaken for one.
    if (fields.size() == 3 && fields[0] == kWorktreeEntryMark) {
      const auto common = absolute_path_of_hex(fields[1]);
      const auto worktree = absolute_path_of_hex(fields[2]);
      if (!common || !worktree) return std::nullopt;
      out.push_back(RecordLine{*common, std::nullopt, *worktree});
      continue;
    }
    if (fields.size() != 1 && fields.size() != 5) return std::nullopt;
    const auto path = absolute_path_of_hex(fields[0]);
    if (!path) return std::nullopt;
    RecordLine entry;
    entry.path = *path;
    if (fields.size() == 5) {
      internal::FileIdentity id;
      // The order must stay that of write_record. Field 0 is the path, so slot i takes field i +
      // 1.
      std::uint64_t* slots[] = {&id.dev, &id.ino, &id.born_s, &id.born_ns};
      for (int i = 0; i < 4; ++i) {
        const auto n = parse_record_number<std::uint64_t>(fields[static_cast<std::size_t>(i) + 1]);
        if (!n) return std::nullopt;
        *slots[i] = *n;
      }
      entry.id = id;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Removes the folder tree at `p` without following a link; a tree the work left without read or
// search rights is opened up (the walk follows no link) and removed again. ENOENT counts as done.
int remove_opening_up(const fs::path& p) {
  int err = internal::remove_tree(p);
  if (err == 0 || err == ENOENT) return 0;
  // Only these errors lead to a second try with the rights opened up; another error goes back to
  // the caller at once.
  if (err != EACCES && err != EPERM && err != ENOTEMPTY) return err;
  ::chmod(p.c_str(), 0700);
  std::error_code walk;
  // The iterator enters a subfolder on the increment, after the loop body has given it mode 0700,
  // so folders closed at several levels open from the top down. A walk that stops early is not
  // reported; the second removal decides the result.
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, walk);
       !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
    // is_directory and chmod both follow links, so the is_symlink test is what keeps the mode of a
    // link's target unchanged.
    std::error_code type;
    if (it->is_directory(type) && !it->is_symlink(type)) ::chmod(it->path().c_str(), 0700);
  }
  err = internal::remove_tree(p);
  return err == ENOENT ? 0 : err;
}

// A folder that cannot be opened is logged and then looks empty to the caller; a missing one looks
// empty without a log line.
std::vector<std::string> outside_entries_of(const fs::path& dir) {
  int err = 0;
  std::vector<std::string> names = internal::folder_names(dir, &err);
  if (err != 0) outside_log()->error("cannot list {}: {}", dir.string(), os_error_text(err));
  return names;
}

// Whether `name` is the entry name git gives the worktree folder `base`: the folder's name, or
// that name followed by digits when it was taken.
bool entry_name_of(std::string_view name, std::string_view base) {
  // For the base "tree", the names "tree", "tree1" and "tree42" match and "tree-a" does not; an
  // exact match leaves no rest, which passes the digit test.
  if (!name.starts_with(base)) return false;
  const std::string_view rest = name.substr(base.size());
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes git's entry for `worktree` from "<common>/worktrees" (see attach_worktree_entry):
// answers 0 when it is gone or never was made, else the errno of its removal. `removed` tells
// whether there was one.
int remove_worktree_entry(const fs::path& common, const fs::path& worktree, bool& removed) {
  removed = false;
  const fs::path entries = common / "worktrees";
  // Compared byte for byte with what git wrote, with no links resolved, so `worktree` must be
  // spelled as git was given it.
  const std::string names_it = (worktree / ".git").native();
  const std::string base = worktree.filename().native();
  int err = 0;
  // The names are collected before the first removal, so deleting entries does not disturb the
  // listing.
  for (const std::string& name : internal::folder_names(entries, &err)) {
    const fs::path entry = entries / name;
    struct stat st {};
    if (internal::lstat_path(entry, st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto gitdir = internal::read_file(entry / "gitdir");
    bool ours = false;
    if (gitdir) {
      std::string_view text = *gitdir;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      ours = text == names_it;
    } else {
      // Made by a git killed before it wrote the file: only the name can tell.
      ours = gitdir.error() == ENOENT && entry_name_of(name, base);
    }
    if (!ours) continue;
    // The first entry that cannot be removed ends the search. `removed` may already be true by
    // then, so it is meaningful only beside an answer of 0.
    if (const int e = remove_opening_up(entry); e != 0) return e;
    removed = true;
  }
  return err == ENOENT ? 0 : err;
}

}  // namespace

// exchange leaves the source with an empty record_, which turns its destructor's remove() into a
// no-op; a plain move does not promise an empty path.
OutsideScratch::OutsideScratch(OutsideScratch&& other) noexcept
    : record_(std::exchange(other.record_, {})),
      path_(std::exchange(other.path_, {})),
      folders_(std::exchange(other.folders_, {})) {}

OutsideScratch& OutsideScratch::operator=(OutsideScratch&& other) noexcept {
  // Without this test a self-assignment would delete the very folders the object is meant to keep.
  // Otherwise the folders held so far are removed before the new ones are taken over.
  if (this != &other) {
    (void)remove();
    record_ = std::exchange(other.record_, {});
    path_ = std::exchange(other.path_, {});
    folders_ = std::exchange(other.folders_, {});
  }
  return *this;
}

OutsideScratch::~OutsideScratch() { (void)remove(); }

// Writes the whole list anew each time, so callers change folders_ first and then call this.
Status OutsideScratch::write_record() const {
  std::string text;
  for (const Folder& f : folders_) {
    if (!f.worktree.empty()) {
      text += std::string(kWorktreeEntryMark) + " " + hash::hex_encode(f.path.native()) + " " +
              hash::hex_encode(f.worktree.native()) + "\n";
      continue;
    }
    text += hash::hex_encode(f.path.native());
    // Without an identity the line is the path alone, which tells the sweep to remove the folder
    // only if it is empty.
    if (f.made)
      text += " " + std::to_string(f.dev) + " " + std::to_string(f.ino) + " " + std::to_string(f.born_s) + " " +
              std::to_string(f.born_ns);
    text += "\n";
  }
  return write_atomic(record_, text);
}

// The order is record, folder, identity. A kill after the first step leaves a record of nothing,
// after the second an empty folder that rmdir can take, and after the third an identity that lets
// the sweep delete a filled tree.
std::expected<OutsideScratch, AppError> OutsideScratch::make(const fs::path& parent, std::string_view prefix) {
  const fs::path dir = data_root() / std::string(kOutsideScratchDir);
  if (const int err = internal::make_dir(dir, 0700); err != 0 && err != EEXIST)
    return std::unexpected(outside_error(err, "cannot create " + dir.string()));
  OutsideScratch out;
  out.record_ = dir / (ids::uuid_v4() + std::string(kRecordSuffix));
  const fs::path folder = parent / (std::string(prefix) + ids::uuid_v4());
  out.folders_.push_back(Folder{folder});
  if (Status s = out.write_record(); !s) {
    // A failed flush of the folder comes after the rename: the record may be in place.
    (void)internal::unlink_path(out.record_);
    // With record_ empty, the destructor of `out` does nothing about a folder that was not made.
    out.record_.clear();
    out.folders_.clear();
    return std::unexpected(std::move(s.error()));
  }
  // The umask can take bits from the mode given at creation; chmod then sets exactly 0700.
  if (const int err = internal::make_dir(folder, 0700); err != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    // When creation worked, errno holds chmod's error and must be read before rmdir can overwrite
    // it.
    const int e = err != 0 ? err : errno;
    if (err == 0) ::rmdir(folder.c_str());
    out.folders_.clear();
    // Drops the record without touching the path: if creation failed, whatever lies there was not
    // made here.
    out.forget();
    return std::unexpected(outside_error(e, "cannot create the folder " + folder.string()));
  }
  out.path_ = folder;
  // On failure the folder stays recorded without its identity: `out` removes it while empty.
  if (Status s = out.attach(folder); !s) return std::unexpected(std::move(s.error()));
  return out;
}

Status OutsideScratch::attach(const fs::path& folder) {
  if (record_.empty())
    return std::unexpected(AppError::io(IoKind::InvalidInput, "no scratch record to attach " + folder.string() + " to"));
  const auto id = internal::identity_of(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!id) return std::unexpected(outside_error(errno, "cannot examine " + folder.string()));
  struct stat st {};
  if (internal::lstat_path(folder, st) != 0) return std::unexpected(outside_error(errno, folder.string()));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(AppError::io(IoKind::InvalidInput, "not a folder: " + folder.string()));
  const Folder made{folder, true, id->dev, id->ino, id->born_s, id->born_ns};
  // make() has already listed its folder without an identity, so that entry is replaced instead of
  // the path being recorded twice.
  const auto same = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; });
  if (same != folders_.end()) {
    *same = made;
  } else {
    folders_.push_back(made);
  }
  // The folder stays in folders_ even if this write fails, so remove() in this process still deals
  // with it.
  return write_record();
}

Status OutsideScratch::attach_worktree_entry(const fs::path& git_common_dir, const fs::path& worktree) {
  if (record_.empty())
    return std::unexpected(
        AppError::io(IoKind::InvalidInput, "no scratch record to attach the worktree " + worktree.string() + " to"));
  // A later process reads the record from another working folder, and parse_record refuses the
  // whole record over one path without a leading slash.
  if (!git_common_dir.is_absolute() || !worktree.is_absolute())
    return std::unexpected(AppError::io(IoKind::InvalidInput, "not an absolute path: " + git_common_dir.string() +
                                                                   ", " + worktree.string()));
  Folder entry{git_common_dir};
  entry.worktree = worktree;
  folders_.push_back(std::move(entry));
  if (Status s = write_record(); !s) {
    folders_.pop_back();
    return s;
  }
  return {};
}

Status OutsideScratch::remove() {
  if (record_.empty()) return {};
  Status result;
  std::vector<Folder> left;
  for (const Folder& f : folders_) {
    bool removed = false;
    // An entry of git's is searched for by its worktree, a folder known to be made goes with its
    // contents, and one without an identity goes only if empty.
    const int err = !f.worktree.empty() ? remove_worktree_entry(f.path, f.worktree, removed)
                    : f.made            ? remove_opening_up(f.path)
                                        : (::rmdir(f.path.c_str()) == 0 || errno == ENOENT ? 0 : errno);
    if (err == 0) continue;
    AppError e = outside_error(err, "cannot remove the scratch folder " + f.path.string());
    outside_log()->error("{}; the next start removes it", e.message());
    // The caller gets the first failure; later ones are only logged, and the loop still tries the
    // remaining folders.
    if (result) result = std::unexpected(std::move(e));
    left.push_back(f);
  }
  path_.clear();
  if (!left.empty()) {
    // The record is cut down to the folders that stay, then the object lets go of it. With record_
    // empty, a further remove() or the destructor does not try them again.
    folders_ = std::move(left);
    (void)write_record();
    record_.clear();
    folders_.clear();
    return result;
  }
  folders_.clear();
  forget();
  return result;
}

void OutsideScratch::forget() noexcept {
  if (record_.empty()) return;
  // Emptied before the unlink, so the object is finished with its folders even if the record file
  // cannot be removed.
  const fs::path record = std::exchange(record_, {});
  path_.clear();
  folders_.clear();
  // Not flushed: a record that comes back after a crash finds its folders gone or handed over.
  if (const int err = internal::unlink_path(record); err != 0 && err != ENOENT)
    outside_log()->error("cannot remove the scratch record {}: {}", record.string(), os_error_text(err));
}

bool retire_outside_scratch(const fs::path& root) {
  const fs::path dir = root / std::string(kOutsideScratchDir);
  // Without records there is nothing to retire, and no empty retired folder is made on such a
  // start.
  if (outside_entries_of(dir).empty()) return false;
  std::string error;
  if (!internal::move_aside(dir, root, kOutsideRetiredPrefix, error)) {
    outside_log()->error("cannot move the scratch records {} aside: {}", dir.string(), error);
    // The records stay in the live folder, where the next start tries to move them again.
    return false;
  }
  return true;
}

OutsideScratchSweep remove_retired_outside_scratch(const fs::path& root, const CancelToken& stop) {
  OutsideScratchSweep out;
  for (const std::string& name : outside_entries_of(root)) {
    if (!name.starts_with(kOutsideRetiredPrefix)) continue;
    const fs::path retired = root / name;
    for (const std::string& entry : outside_entries_of(retired)) {
      // A stop leaves this retired folder with its remaining records in place; a later sweep finds
      // it by its prefix.
      if (stop.is_cancelled()) return out;
      const fs::path record = retired / entry;
      auto text = internal::read_file(record);
      const auto lines = text ? parse_record(*text) : std::nullopt;
      if (!lines) outside_log()->warn("scratch record {} does not read; dropped", record.string());
      bool keep = false;
      // A record that did not parse gives no lines here, so `keep` stays false and the file is
      // unlinked below.
      for (const RecordLine& line : lines.value_or(std::vector<RecordLine>{})) {
        if (!line.worktree.empty()) {
          bool removed = false;
          if (const int err = remove_worktree_entry(line.path, line.worktree, removed); err != 0) {
            ++out.failed;
            keep = true;
            outside_log()->error("cannot remove git's entry for the worktree {} in {}: {}; the next start tries again",
                                 line.worktree.string(), line.path.string(), os_error_text(err));
          } else if (removed) {
            // Git's entries share this counter with the folders; an entry that was not there is
            // not counted.
            ++out.removed;
          }
          continue;
        }
        struct stat st {};
        if (internal::lstat_path(line.path, st) != 0) continue;  // gone already
        const auto now = internal::identity_of(AT_FDCWD, line.path.c_str(), AT_SYMLINK_NOFOLLOW);
        // With an identity, the folder there now must be the same one: if the path was recorded
        // with inode 10 and now has inode 11, it is left. Without one, a folder passes here and
        // the rmdir below decides.
        const bool ours = S_ISDIR(st.st_mode) && (!line.id || (now && line.id->same_file(*now)));
        if (!ours) {
          ++out.foreign;
          outside_log()->warn("left {}: not the scratch folder that was recorded there", line.path.string());
          continue;
        }
        // Made, by all the record knows, but not yet named as made: only an empty one is surely ours.
        const int err = line.id ? remove_opening_up(line.path)
                                : (::rmdir(line.path.c_str()) == 0 || errno == ENOENT ? 0 : errno);
        if (err == 0) {
          ++out.removed;
        } else if (!line.id && (err == ENOTEMPTY || err == EEXIST)) {
          // POSIX lets rmdir report a filled folder with either errno. Its contents cannot be
          // shown to be ours, so it is left and does not hold the record for another try.
          ++out.foreign;
        } else {
          ++out.failed;
          keep = true;
          outside_log()->error("cannot remove the scratch folder {}: {}; the next start tries again",
                               line.path.string(), os_error_text(err));
        }
      }
      if (keep) {
        // Back among the records the next start retires.
        const fs::path live = root / std::string(kOutsideScratchDir);
        (void)internal::make_dir(live, 0700);
        // The record goes back whole, including lines already dealt with; the next sweep passes
        // over folders that are gone.
        if (internal::rename_path(record, live / entry) == 0) continue;
      }
      if (const int err = internal::unlink_path(record); err != 0 && err != ENOENT)
        outside_log()->error("cannot remove the scratch record {}: {}", record.string(), os_error_text(err));
    }
    ::rmdir(retired.c_str());
  }
  if (out.removed > 0) outside_log()->info("start-up removed {} scratch folders of interrupted work", out.removed);
  return out;
}

}  // namespace zorv::fsutil
