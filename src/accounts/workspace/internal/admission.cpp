#include "workspace/internal/admission.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "store/fsutil.hpp"
#include "workspace/image_read.hpp"
#include "workspace/local_source.hpp"

namespace zorv::workspace::internal {

namespace {

// The error of a failed open of `name` in the folder `dir`: a link there means the path
// changed after it was checked.
AppError open_failure(int dir, const std::string& name, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return outside_roots();
  }
  return os_error(err);
}

}  // namespace

AppError outside_roots() { return AppError::client(403, std::string(kOutsideRootsText)); }

std::expected<Admitted, AppError> admit(std::string_view reference,
                                        std::span<const fs::path> roots) {
  // Before any lookup: the system calls would end the path at the NUL.
  if (reference.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::client(400, std::string(kNulPathText)));
  }
  Admitted a;
  a.resolved = resolve_image_path(reference);
  a.canonical = canonicalize_existing_prefix(a.resolved);
  for (const auto& root : roots) {
    if (fsutil::is_within(a.canonical, canonicalize_existing_prefix(root))) return a;
  }
  return std::unexpected(outside_roots());
}

fs::path OpenedFile::proc_path() const {
  return fs::path("/proc/self/fd") / std::to_string(fd.get());
}

Source OpenedFile::source(std::string key_text) const {
  return Source{proc_path(), std::move(key_text), meta_of(st)};
}

std::expected<OpenedFile, AppError> open_admitted(const fs::path& canonical) {
  if (!canonical.is_absolute()) return std::unexpected(outside_roots());
  std::vector<std::string> names;
  for (auto it = std::next(canonical.begin()); it != canonical.end(); ++it) {
    const std::string& s = it->native();
    if (s.empty()) continue;
    if (s == "." || s == "..") return std::unexpected(outside_roots());
    names.push_back(s);
  }
  if (names.empty()) return std::unexpected(os_error(EISDIR));

  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error(errno));
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(open_failure(dir.get(), names[i], errno));
    dir = std::move(next);
  }
  OpenedFile f;
  // O_NONBLOCK: a FIFO planted under the name must not block the open.
  f.fd = Fd(::openat(dir.get(), names.back().c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.fd) return std::unexpected(open_failure(dir.get(), names.back(), errno));
  if (::fstat(f.fd.get(), &f.st) != 0) return std::unexpected(os_error(errno));
  // A FIFO or device is refused before anything reads from it.
  if (!S_ISREG(f.st.st_mode)) return std::unexpected(not_a_file(canonical));
  return f;
}

}  // namespace zorv::workspace::internal
