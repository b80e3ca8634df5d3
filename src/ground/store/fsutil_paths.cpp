// Data root, cache root, name rules and free-name generators; the data-root lock.
#include "store/fsutil.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/time.hpp"
#include "store/internal/fs_posix.hpp"
#include "store/fsutil_paths.hpp"

namespace zorv::fsutil {

namespace {

using text::debug_quote_bytes;
using text::next_code_point;

// An empty variable counts as unset, so ZORV_DATA_ROOT="" leads to the default root just as a
// missing one does.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The account's home folder from the password database.
std::optional<fs::path> passwd_home_dir() {
  std::array<char, 4096> buf;
  passwd pw;
  passwd* found = nullptr;
  // getpwuid_r answers 0 with `found` null when the account has no entry, so both are checked.
  // `pw_dir` points into `buf`.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}


// The components that identify a path: empty elements and inner "." dropped.
std::vector<std::string> components(const fs::path& p) {
  // Only a leading "." is kept: "a/./b/" gives {"a", "b"}, but "./a" gives {".", "a"} and so
  // differs from "a".
  std::vector<std::string> out;
  bool first = true;
  for (const auto& element : p) {
    const std::string& s = element.native();
    if (s.empty() || (s == "." && !first)) {
      first = false;
      continue;
    }
    out.push_back(s);
    first = false;
  }
  return out;
}

bool is_replaced_by_safe_segment(char32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '/': case '\\':
      return true;
    default:
      return text::is_control(cp);
  }
}

AppError invalid_name(std::string_view name) {
  return AppError::io(IoKind::InvalidInput, "Invalid name: " + debug_quote_bytes(name));
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// A later ".." or "/" clears what was found before it: "a/b/." gives "b", "a/.." gives none and
// "a/../b" gives "b".
std::optional<std::string> last_name(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& element : path) {
    const std::string& s = element.native();
    if (s.empty() || s == ".") continue;
    last = s != ".." && s != "/" ? std::optional<std::string>(s) : std::nullopt;
  }
  return last;
}

std::optional<fs::path> user_data_dir() {
  if (auto xdg = env_nonempty("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg);
  if (auto home = env_nonempty("HOME")) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

fs::path canonical_data_root() {
  if (auto base = user_data_dir()) return *base / kBundleIdentifier;
  if (auto home = passwd_home_dir()) return *home / ".local" / "share" / kBundleIdentifier;
  return fs::path(kBundleIdentifier);
}

fs::path data_root_location() {
  fs::path root = env_nonempty("ZORV_DATA_ROOT").value_or(std::string());
  if (root.empty()) root = canonical_data_root();
  return root;
}

fs::path data_root() {
  fs::path root = data_root_location();
  // Nearly always the folder is there and private already: one look instead of two.
  struct stat st;
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700)
    return root;
  std::error_code ec;
  // The error is dropped and the path answered all the same, so a root that could not be made
  // shows up when the caller first opens something in it.
  fs::create_directories(root, ec);
  harden_dir_permissions(root);
  return root;
}

// Text first, as it works before either folder exists; then the resolved paths, so that an
// override that is a link to the default root does not count as isolated. If either cannot be
// resolved, paths that differ in text count as isolated.
bool uses_isolated_data_root() {
  auto value = env_nonempty("ZORV_DATA_ROOT");
  if (!value) return false;
  const fs::path canonical = canonical_data_root();
  if (same_path(*value, canonical)) return false;
  std::error_code ec1, ec2;
  const fs::path a = fs::canonical(*value, ec1);
  const fs::path b = fs::canonical(canonical, ec2);
  if (ec1 || ec2) return true;
  return a != b;
}

fs::path cache_root_location() {
  if (auto value = env_nonempty("ZORV_DATA_ROOT")) return fs::path(*value) / kIsolatedCacheRootDir;
  return data_root_location();
}

fs::path cache_root() {
  if (!env_nonempty("ZORV_DATA_ROOT")) return data_root();
  fs::path p = cache_root_location();
  std::error_code ec;
  create_private_dirs(p, ec);
  return p;
}

fs::path media_cache_dir(std::string_view key) { return cache_root() / "media-cache" / key; }

// Walks up to the nearest existing folder, then makes the missing ones from the top down, as each
// mkdir needs its parent. With "a" present, "a/b/c" collects {"a/b/c", "a/b"} and makes "a/b"
// first. An empty `dir` skips both loops and fails the last check.
void create_private_dirs(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return;
      }
      break;
    }
    if (p.has_filename()) missing.push_back(p);  // "a/b/" names "a/b" twice
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirMode) == 0 || errno == EEXIST) continue;
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  // EEXIST for a name that is no folder, made meanwhile.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
}

void harden_dir_permissions(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 0777) != 0700) (void)::chmod(dir.c_str(), 0700);
}

Status safe_segment(std::string_view name) {
  // ".." is refused anywhere, so "a..b" fails too. The length 3 is given because a view built from
  // the bare literal would stop at its NUL and miss that character.
  if (name.empty() || name == "." || name == ".." || name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.front() == '~')
    return std::unexpected(invalid_name(name));
  // Names are text: bytes that are not UTF-8 could not be shown or synced faithfully.
  for (size_t pos = 0; pos < name.size();) {
    bool valid = true;
    const char32_t cp = next_code_point(name, pos, &valid);
    if (!valid || text::is_control(cp)) return std::unexpected(invalid_name(name));
  }
  return {};
}

std::string underscore_reserved_chars(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// Replaces first, trims next and checks for a reserved stem last, as trimming can bring one to
// light: " con. " becomes "con" and then "_con", while " a/b. " becomes "a-b". Text of only dots
// and spaces gives an empty string, which the caller must handle.
std::string to_safe_segment(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    bool valid = true;
    const char32_t cp = next_code_point(text, pos, &valid);
    if (is_replaced_by_safe_segment(cp)) {
      replaced += '-';
    } else if (valid) {
      replaced.append(text.substr(start, pos - start));
    } else {
      text::append_utf8(replaced, cp);
    }
  }
  // Leading white space (control characters are "-" by now).
  size_t begin = 0;
  while (begin < replaced.size()) {
    size_t next = begin;
    if (!text::is_white_space(next_code_point(replaced, next))) break;
    begin = next;
  }
  size_t end = replaced.size();
  while (end > begin && (replaced[end - 1] == '.' || replaced[end - 1] == ' ')) --end;
  std::string out = replaced.substr(begin, end - begin);
  if (out.empty()) return out;
  if (is_reserved_stem(out)) return "_" + out;
  return out;
}

// Looks at the part before the first dot, in ASCII upper case: "nul.tar.gz" and "com1" match,
// "COM0" and "COM10" do not.
bool is_reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Compares whole elements, so "/a/bc" is not within "/a/b" though the text starts alike; a path is
// within itself. ".." and links are not resolved, so both paths must come in the same form.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

// ".tmp" and six ASCII letters or digits, 4 + 6 = 10 bytes, as in ".tmpaB3xY9". The sweep picks
// files to delete by this test, so it must stay in step with the names given to write temporaries.
bool is_atomic_write_temp(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool is_path_shaped(std::string_view text) {
  return text.empty() || text == "." || text == ".." ||
         text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// Looser than safe_segment: a backslash, an inner ".." and bytes that are not UTF-8 pass, since a
// POSIX file name may hold them.
bool is_host_contained_segment(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return false;
  return name.find('/') == std::string_view::npos;
}

std::string host_name_for_peer(std::string_view name) { return std::string(name); }

// The second lookup runs only when host_name_for_peer changes the name, since the same name would
// give the same answer.
std::optional<fs::path> resolve_peer_named(const fs::path& dir, std::string_view name) {
  auto try_name = [&](std::string_view n) -> std::optional<fs::path> {
    if (n.find('\\') != std::string_view::npos || !is_host_contained_segment(n))
      return std::nullopt;
    fs::path p = dir / n;
    if (!internal::exists(p)) return std::nullopt;
    return p;
  };
  if (auto found = try_name(name)) return found;
  const std::string host = host_name_for_peer(name);
  if (host == name) return std::nullopt;
  return try_name(host);
}

// Counts up from 2 until a name is free: "a.tar.gz" gives "a.tar (2).gz". Nothing is created, so
// the name is only known to be free at the moment of the look.
fs::path unique_path(const fs::path& dir, std::string_view name) {
  fs::path first = dir / name;
  if (!internal::exists(first)) return first;
  const std::string text = text::from_utf8_lossy(name);
  std::string stem = text;
  std::optional<std::string> ext;
  if (text != "..") {
    if (auto dot = text.rfind('.'); dot != std::string::npos && dot != 0) {
      stem = text.substr(0, dot);
      ext = text.substr(dot + 1);
    }
  }
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (ext) candidate += "." + *ext;
    fs::path p = dir / candidate;
    if (!internal::exists(p)) return p;
  }
}

// Names are compared trimmed and in lower case, but the answer keeps the wanted spelling: "Notes"
// beside "notes " gives "Notes 2".
std::string unique_display_name(std::string_view wanted, std::span<const std::string> existing) {
  std::unordered_set<std::string> taken;
  for (const auto& e : existing) taken.insert(unicode::to_lower_full(text::trim(e)));
  const std::string name(text::trim(wanted));
  if (!taken.contains(unicode::to_lower_full(name))) return name;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = name + " " + std::to_string(n);
    if (!taken.contains(unicode::to_lower_full(candidate))) return candidate;
  }
}

std::string archive_dir_name(std::optional<std::string_view> owner_user_id) {
  const std::string stamp = timefmt::stamp_seconds_z(clock().now_utc());
  std::string_view owner = text::trim(owner_user_id.value_or("unknown"));
  std::string kept;
  for (char c : owner) {
    if (kept.size() == 48) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      kept += c;
  }
  if (kept.empty()) kept = "unknown";
  return kept + "-" + stamp;
}

// ---------------------------------------------------------------------------------------------

DataRootLock& DataRootLock::operator=(DataRootLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataRootLock::~DataRootLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

std::expected<DataRootLock, AppError> acquire_data_root_lock() {
  const fs::path root = data_root();
  const fs::path path = root / kDataRootLockFile;
  // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy could
  // hold the lock after this process ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(internal::os_error(errno));
  // Owns the descriptor from here on, so each error return below closes it.
  DataRootLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // The flock belongs to the open file, not the process, so a second call while the first lock
    // lives ends here too, even within one process.
    if (errno == EWOULDBLOCK)
      return std::unexpected(AppError::config(
          "the data root " + debug_quote_bytes(root.native()) +
          " is in use by another running process of the application; quit it or choose another "
          "data root with ZORV_DATA_ROOT"));
    return std::unexpected(internal::os_error(errno));
  }
  return lock;
}

namespace {

// The byte of ".lock" that one-shot commands lock (shared); the flock covers the whole file and
// does not interact with record locks.
struct flock one_shot_range(short type) {
  // Zeroed first because the F_OFD commands require `l_pid` to be 0.
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return range;
}

}  // namespace

OneShotMark& OneShotMark::operator=(OneShotMark&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OneShotMark::~OneShotMark() {
  if (fd_ >= 0) ::close(fd_);  // the record lock belongs to this open file and ends with it
}

// A failure to open or lock gives an empty mark instead of an error. The lock is shared, so
// several one-shot commands can hold it at once.
OneShotMark mark_one_shot_holder() {
  const fs::path path = data_root() / kDataRootLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  struct flock range = one_shot_range(F_RDLCK);
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return {};
  }
  return OneShotMark(fd);
}

// Asks whether an exclusive lock on the byte could be had, without taking it: a one-shot command's
// shared lock conflicts, and F_OFD_GETLK then describes that lock in `probe`, or sets F_UNLCK when
// none is in the way. A lock file that cannot be opened counts as no holder.
bool one_shot_holder_present() {
  const fs::path path = data_root() / kDataRootLockFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe = one_shot_range(F_WRLCK);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_GETLK, &probe);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0 && probe.l_type != F_UNLCK;
}

}  // namespace zorv::fsutil
