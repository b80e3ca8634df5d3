#pragma once
// Folder listing of the repairs: the entries of one folder, tolerant as the repairs read (a
// folder that cannot be listed gives nothing; the listing stops at an entry that cannot be read).
//
// list_folder reads the folder with getdents64 straight into a buffer and hands each entry on by
// name and the type the listing tells: the every-start repairs list two folders per scope, and
// on a data root of thousands of scopes the calls that opendir adds to each listing, and a path
// built for every entry, were a good part of a start.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorv::migrate::internal {

inline std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// One entry as the listing gives it. Valid only during the visit that receives it.
class ListedEntry {
 public:
  ListedEntry(int dir_fd, std::string_view name, unsigned char type) noexcept
      : dir_fd_(dir_fd), name_(name), type_(type) {}

  // The name's bytes, as the folder holds them.
  std::string_view name() const noexcept { return name_; }

  // The type as directory_entry tells it: from the listing, except for a link or an entry of
  // unknown type, which is looked up with links followed (false when it cannot be).
  bool is_directory() const noexcept { return is(DT_DIR, S_IFDIR); }
  bool is_regular_file() const noexcept { return is(DT_REG, S_IFREG); }

 private:
  bool is(unsigned char listed, mode_t mode) const noexcept {
    if (type_ != DT_LNK && type_ != DT_UNKNOWN) return type_ == listed;
    struct stat st {};
    // The name is NUL-terminated in the listing's buffer.
    if (::fstatat(dir_fd_, name_.data(), &st, 0) != 0) return false;
    return (st.st_mode & S_IFMT) == mode;
  }

  int dir_fd_;
  std::string_view name_;
  unsigned char type_;
};

// visit(const ListedEntry&) for every entry of the folder open as `fd` but "." and "..", in the
// folder's order, reading from where the descriptor stands; the descriptor stays open. True when
// the listing reached the folder's end, false when a read failed (the entries read before it
// were visited). What visit throws passes through.
template <class Visit>
bool list_open_folder(int fd, Visit&& visit) {
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
      at += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      visit(ListedEntry(fd, name, d->d_type));
    }
  }
}

// A folder opened for listing (links followed), closed with the object; fd() < 0 when it could
// not be opened. `at` names the folder that a relative `name` is looked up in.
class OpenFolder {
 public:
  OpenFolder(int at, const char* name) noexcept
      : fd_(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  explicit OpenFolder(const std::filesystem::path& dir) noexcept : OpenFolder(AT_FDCWD, dir.c_str()) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// visit(const ListedEntry&) for every entry of `dir` but "." and "..", in the folder's order;
// false when the folder cannot be opened. A read that fails ends the listing (the entries read
// before it were visited). What visit throws passes through, the folder closed.
template <class Visit>
bool list_folder(const std::filesystem::path& dir, Visit&& visit) {
  const OpenFolder folder(dir);
  if (folder.fd() < 0) return false;
  (void)list_open_folder(folder.fd(), visit);
  return true;
}

}  // namespace zorv::migrate::internal
