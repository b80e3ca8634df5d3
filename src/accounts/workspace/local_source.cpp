#include "workspace/local_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/shell.hpp"
#include "store/fsutil.hpp"
#include "workspace/deny_list.hpp"
#include "workspace/fs_mounts.hpp"
#include "workspace/image_read.hpp"
#include "workspace/internal/admission.hpp"
#include "workspace/paths.hpp"
#include "workspace/system_folders.hpp"

namespace zorv::workspace {

namespace {

namespace fs = std::filesystem;

AppError refused() { return AppError::client(403, std::string(kLocalSourceRefusedText)); }

AppError too_large() {
  return AppError::client(400, "The file is larger than the import limit of 256 MiB.");
}

bool in_granted_folder(const fs::path& canonical) {
  for (const FsMount& mount : load_fs_mounts()) {
    const fs::path folder(mount.path);
    // A relative or empty entry would otherwise grant whatever it happens to resolve against.
    if (mount.path.empty() || !folder.is_absolute()) continue;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    if (!ec && fsutil::is_within(canonical, root)) return true;
  }
  return false;
}

// The failure of opening `name` in `dir`: a link there means the path changed after the check.
AppError open_failure(int dir, const std::string& name, int err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return refused();
  }
  return AppError::from_errno(err);
}

// The admitted canonical path opened one component at a time without following links; refused
// on a kernel file system (no grant makes /proc or /sys a user's file).
Fd open_without_links(const fs::path& canonical) {
  if (!canonical.is_absolute()) throw refused();
  std::vector<std::string> names;
  for (auto it = std::next(canonical.begin()); it != canonical.end(); ++it) {
    const std::string& s = it->native();
    if (s.empty()) continue;
    if (s == "." || s == "..") throw refused();
    names.push_back(s);
  }
  if (names.empty()) throw AppError::from_errno(EISDIR);
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw AppError::from_errno(errno);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throw open_failure(dir.get(), names[i], errno);
    dir = std::move(next);
  }
  // Nothing in a kernel file system's folder is opened for reading: opening a device or a
  // control file may already act. The file itself is checked once open (a mount point).
  if (on_kernel_file_system(dir.get())) throw refused();
  // O_NONBLOCK: a FIFO planted under the name must not block the open.
  Fd file(::openat(dir.get(), names.back().c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) throw open_failure(dir.get(), names.back(), errno);
  if (on_kernel_file_system(file.get())) throw refused();
  return file;
}

bool in_scope_images(const fs::path& canonical, std::string_view scope_id) {
  if (fsutil::safe_segment(scope_id).has_value() == false) return false;
  auto dir = chat_images_dir(scope_id);
  if (!dir) return false;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(*dir, ec);
  return !ec && root.is_absolute() && fsutil::is_within(canonical, root) && canonical != root;
}

// What an admitted path may be opened as: a file (picked, granted, or in the scope's images) or
// a folder to walk (picked as a folder, or granted). `denied` is the deny list's refusal of a
// path inside a grant, by its text as given or by its real path; it counts for whatever the
// admission holds only by the grant, never for a pick, which is the user's explicit choice.
struct Admission {
  fs::path canonical;
  bool as_file = false;
  bool as_folder = false;
  bool picked_file = false;
  bool picked_folder = false;
  std::optional<std::string> denied;
};

std::optional<std::string> deny_refusal(const fs::path& given, const fs::path& canonical) {
  const std::string shown = text::from_utf8_lossy(given.native());
  if (auto reason = deny_reason(given)) return deny_listed_text(shown, *reason);
  if (auto reason = deny_reason(canonical)) return resolves_deny_listed_text(shown, *reason);
  return std::nullopt;
}

AppError denied(const std::string& text) { return AppError::client(403, text); }

Admission admission_of(const fs::path& path, std::optional<std::string_view> scope_id) {
  refuse_nul(path.native());
  // A relative path would be taken against whatever the working folder happens to be.
  if (!path.is_absolute()) throw refused();
  std::error_code ec;
  Admission a;
  a.canonical = fs::weakly_canonical(path, ec);
  if (ec || !a.canonical.is_absolute()) throw refused();
  const bool granted = in_granted_folder(a.canonical);
  a.picked_file = shell::is_picked_file(a.canonical);
  a.picked_folder = shell::is_picked_folder(a.canonical);
  const bool in_scope = scope_id && in_scope_images(a.canonical, *scope_id);
  a.as_file = granted || a.picked_file || in_scope;
  a.as_folder = granted || a.picked_folder;
  if (granted && !in_scope) a.denied = deny_refusal(path, a.canonical);
  return a;
}

// The resolved path when it is admitted as a file (the scope's image folder counts with a scope
// id).
fs::path admitted(const fs::path& path, std::optional<std::string_view> scope_id = std::nullopt) {
  Admission a = admission_of(path, scope_id);
  if (!a.as_file) throw refused();
  if (a.denied && !a.picked_file) throw denied(*a.denied);
  return std::move(a.canonical);
}

// A regular file of at most kLocalSourceMaxBytes read whole through `file` from its offset.
std::string read_regular(int file, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) throw AppError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > kLocalSourceMaxBytes) throw too_large();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (n == 0) break;
    // The file may grow after it was measured.
    if (bytes.size() + static_cast<std::size_t>(n) > kLocalSourceMaxBytes) throw too_large();
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

void refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw AppError::client(400, std::string(kNulPathText));
}

AppError not_a_file(const fs::path& path) {
  fs::path name = path.filename();
  // "dir/" names its folder.
  if (name.empty()) name = path.parent_path().filename();
  return AppError::config("\"" + text::from_utf8_lossy(name.native()) + "\" is not a file.");
}

bool is_not_a_file(const AppError& e) {
  return e.is<app_error::Config>() && e.message().starts_with('"') &&
         e.message().ends_with("\" is not a file.");
}

std::string read_local_source(const fs::path& path) {
  const Fd file = open_without_links(admitted(path));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) throw not_a_file(path);
  return read_regular(file.get(), st);
}

Fd open_local_source(const fs::path& path) { return open_without_links(admitted(path)); }

OpenedSource open_local_source(const fs::path& path, std::string_view scope_id) {
  OpenedSource source;
  source.fd = open_without_links(admitted(path, scope_id));
  if (::fstat(source.fd.get(), &source.st) != 0) throw AppError::from_errno(errno);
  return source;
}

OpenedSource open_local_file(const fs::path& path, std::string_view scope_id) {
  OpenedSource source = open_local_source(path, scope_id);
  if (!S_ISREG(source.st.st_mode)) throw not_a_file(path);
  return source;
}

OpenedSource open_local_file_or_folder(const fs::path& path) {
  const Admission a = admission_of(path, std::nullopt);
  if (!a.as_file && !a.as_folder) throw refused();
  // Refused before anything is opened unless a pick of either kind may still admit it.
  if (a.denied && !a.picked_file && !a.picked_folder) throw denied(*a.denied);
  OpenedSource source;
  source.fd = open_without_links(a.canonical);
  if (::fstat(source.fd.get(), &source.st) != 0) throw AppError::from_errno(errno);
  // Each kind only under its own admission: a picked file replaced by a folder is not walked,
  // and a file inside a picked folder is not read as if it had been picked.
  if (S_ISDIR(source.st.st_mode)) {
    if (!a.as_folder) throw refused();
    if (a.denied && !a.picked_folder) throw denied(*a.denied);
  } else if (S_ISREG(source.st.st_mode)) {
    if (!a.as_file) throw refused();
    if (a.denied && !a.picked_file) throw denied(*a.denied);
  } else {
    throw not_a_file(path);
  }
  return source;
}

fs::path admit_local_media(const fs::path& path) {
  refuse_nul(path.native());
  fs::path canonical;
  // A relative path is refused by the local admission and by the data root's alike.
  const Admission a = admission_of(path, std::nullopt);
  if (a.as_file) {
    if (a.denied && !a.picked_file) throw denied(*a.denied);
    canonical = a.canonical;
  } else {
    const auto roots = allowed_image_roots();
    auto own = internal::admit(path.native(), roots);
    if (!own || !own->canonical.is_absolute()) throw refused();
    canonical = std::move(own->canonical);
  }
  const Fd file = open_without_links(canonical);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) throw not_a_file(path);
  return canonical;
}

std::string read_local_source(const OpenedSource& source) {
  if (::lseek(source.fd.get(), 0, SEEK_SET) != 0 && S_ISREG(source.st.st_mode)) {
    throw AppError::from_errno(errno);
  }
  return read_regular(source.fd.get(), source.st);
}

std::string read_without_links(const fs::path& canonical) {
  const Fd file = open_without_links(canonical);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw AppError::from_errno(errno);
  return read_regular(file.get(), st);
}

}  // namespace zorv::workspace
