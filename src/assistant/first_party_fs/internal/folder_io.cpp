/*
 * Opens files and folders below a mount one path step at a time, reads a bounded number of bytes
 * from a descriptor, and tests or splits the bytes. Both open functions use one helper that walks
 * from the mount's folder to the parent of the target, and differ in how they open the last step.
 * Failures travel as errno values, which callers can turn into words with `errno_text`.
 */
#include "first_party_fs/internal/folder_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <optional>

#include "core/text.hpp"

namespace zorv::first_party_fs::internal {

namespace fs = std::filesystem;

namespace {

// The folder that holds the last step of `real`, opened step by step from the mount's folder;
// the name of that last step comes back in `last` (empty when `real` is the root itself).
std::expected<Fd, int> open_parent(const fs::path& mount_root, const fs::path& real, std::string& last) {
  // No O_NOFOLLOW here: links are refused below the mount's folder, not on the way to it.
  Fd dir(::open(mount_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  std::vector<std::string> names;
  // Compares the paths as text only. Mount /a/b with /a/b/c/d yields "c" and "d"; the mount itself
  // yields ".", which is skipped and leaves `names` empty.
  for (const auto& part : real.lexically_relative(mount_root)) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    // A ".." means the path lies outside the mount, as /a/x does for /a/b.
    if (s == "..") return std::unexpected(EACCES);
    names.push_back(s);
  }
  last.clear();
  if (names.empty()) return dir;
  last = names.back();
  names.pop_back();
  for (const auto& name : names) {
    // Relative to the descriptor already held, so swapping a folder that has been passed cannot
    // divert the walk.
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::expected<OpenedFile, int> open_beneath(const fs::path& mount_root, const fs::path& real) {
  std::string last;
  auto dir = open_parent(mount_root, real, last);
  if (!dir) return std::unexpected(dir.error());
  OpenedFile f;
  // The target is the mount's folder itself, which is already open.
  if (last.empty()) {
    f.fd = std::move(*dir);
  } else {
    f.fd = Fd(::openat(dir->get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f.fd) return std::unexpected(errno);
  }
  // Asked of the descriptor and not the path, so `st` describes exactly what later reads will get.
  if (::fstat(f.fd.get(), &f.st) != 0) return std::unexpected(errno);
  return f;
}

std::expected<Fd, int> open_dir_beneath(const fs::path& mount_root, const fs::path& real) {
  std::string last;
  auto dir = open_parent(mount_root, real, last);
  // Covers two cases: the error is passed on, or the mount's folder is itself the one to list.
  if (!dir || last.empty()) return dir;
  Fd fd(::openat(dir->get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

// Allocates `limit` bytes up front, so callers must keep it bounded. pread needs a seekable file
// and leaves the descriptor's own position alone.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  std::string out;
  out.resize(limit);
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t n = ::pread(fd, out.data() + done, limit - done, static_cast<off_t>(done));
    if (n < 0) {
      // A signal interrupted the call before any data came; the same range is asked for again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; a last line
// without "\n" keeps a trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

bool has_nul(std::string_view bytes, std::size_t window) {
  return bytes.substr(0, window).find('\0') != std::string_view::npos;
}

// Steps back from the end to the last lead byte, three bytes at most, as a cut character of up to
// four bytes has no more left. For text ending in E2 82, k=1 meets a continuation byte and k=2 the
// lead, which needs 3 bytes and has 2, so the result is the size minus 2.
std::optional<std::size_t> valid_before_cut_character(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const std::size_t at = bytes.size() - k;
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the byte after the lead
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else if (lead >= 0x80 && lead <= 0xBF) {
      continue;  // a continuation byte: the lead lies further back
    } else {
      return std::nullopt;
    }
    if (need <= k) return std::nullopt;  // complete, so the fault is elsewhere
    for (std::size_t i = at + 1; i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      const unsigned char l = i == at + 1 ? lo : 0x80, h = i == at + 1 ? hi : 0xBF;
      if (c < l || c > h) return std::nullopt;
    }
    // The cut end must be the only fault; an invalid byte further forward still makes the text
    // unacceptable.
    if (!text::is_valid_utf8(bytes.substr(0, at))) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace zorv::first_party_fs::internal
