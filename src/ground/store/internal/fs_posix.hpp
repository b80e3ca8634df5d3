#pragma once
// The file store's system calls. Each durable step passes the fail-point hook once before it
// acts, so crash tests can stop or fail any step; failures answer the errno, which the store
// turns into AppError with os_error() (the one place that does).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace zorv::fsutil::internal {

using zorv::Fd;

namespace fs = std::filesystem;

AppError os_error(int err);


std::expected<Fd, int> open_read(const fs::path& p);
// Creates a new file (O_EXCL) for writing with `mode`. Step Create.
std::expected<Fd, int> create_exclusive(const fs::path& p, mode_t mode);
// Creates or truncates a file for writing with `mode`. Step Create.
std::expected<Fd, int> create_truncate(const fs::path& p, mode_t mode);
// Opens for reading and appending, creating it with `mode` when missing. Step Create.
std::expected<Fd, int> open_append(const fs::path& p, mode_t mode);

// Writes every byte of `a` then `b` at the file offset (or the end, with O_APPEND). Step Write.
int write_all(int fd, std::string_view a, std::string_view b, const fs::path& p);
// Full flush of a file's data and metadata. Step Sync.
int sync_file(int fd, const fs::path& p);
// Cuts the open file to `size` bytes. Step Create (a truncation).
int truncate_fd(int fd, std::uint64_t size, const fs::path& p);
// Opens a folder and flushes its entries. Step SyncDir.
int sync_dir(const fs::path& dir);
int rename_path(const fs::path& from, const fs::path& to);   // Step Rename
int unlink_path(const fs::path& p);                          // Step Remove
// renameat2 with RENAME_NOREPLACE: EEXIST when `to` exists, EINVAL or ENOSYS when the file
// system or the kernel cannot rename without replacing. Step Rename.
int rename_noreplace_path(const fs::path& from, const fs::path& to);
// A second name for a file (never replaces: EEXIST). Step Rename, the step at which the new
// name appears.
int link_path(const fs::path& from, const fs::path& to);
int rmdir_path(const fs::path& p);                           // Step Remove
int make_dir(const fs::path& p, mode_t mode);                // Step MakeDir
// The same steps relative to an open folder `dir_fd`; `shown` is the path the fail points and
// traces see. Nothing here follows a link at `name`.
std::expected<Fd, int> create_exclusive_at(int dir_fd, const std::string& name, mode_t mode,
                                           const fs::path& shown);         // Step Create
int rename_at(int dir_fd, const std::string& from, const std::string& to,
              const fs::path& shown);                                        // Step Rename
int unlink_at(int dir_fd, const std::string& name, const fs::path& shown);  // Step Remove
int make_dir_at(int dir_fd, const std::string& name, mode_t mode,
                const fs::path& shown);                                      // Step MakeDir
// Flushes the entries of the open folder `dir_fd`. Step SyncDir.
int sync_dir_fd(int dir_fd, const fs::path& shown);
// Opens the folder `name` of `dir_fd` (O_NOFOLLOW). A link there fails with ELOOP, anything
// else that is not a folder with ENOTDIR.
std::expected<Fd, int> open_dir_at(int dir_fd, const std::string& name);
// Removes a tree without following symbolic links, one Remove step per entry.
int remove_tree(const fs::path& p);

// Reads the rest of the file.
std::expected<std::string, int> read_all(int fd);
// Reads a whole file.
std::expected<std::string, int> read_file(const fs::path& p);
// Copies `in` to `out` through a buffer, one Write step per chunk.
int copy_fd(int in, int out, const fs::path& out_path);

// stat/lstat answering the errno.
int stat_path(const fs::path& p, struct stat& st);
int lstat_path(const fs::path& p, struct stat& st);
bool exists(const fs::path& p);  // stat succeeds

// The parent folder, "." when the path has none.
fs::path parent_or_dot(const fs::path& p);

}  // namespace zorv::fsutil::internal
