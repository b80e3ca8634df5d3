#pragma once
// Folders that are no user's files: the kernel's own file systems (proc, sysfs, devtmpfs,
// debugfs, securityfs, cgroup and cgroup2), told apart by what they are (fstatfs, and the mount
// table for devtmpfs, which reports itself as tmpfs), never by where they are mounted; and the
// runtime folders /run and /run/user themselves. None of them is ever granted, and no file on a
// kernel file system is admitted as a user's file whatever was granted. A removable volume
// under /run/media/<user>/ is an ordinary folder.
//
// Any thread; nothing is cached (the mount table is read when a descriptor reports tmpfs). Never
// fails: what cannot be examined counts as not a system folder, so the caller's own open or
// read then fails with its error.

#include <filesystem>

namespace zorv::workspace {

// True when the open descriptor (O_PATH will do) lies on a kernel file system.
bool on_kernel_file_system(int fd);

// True when the canonical folder `path` is on a kernel file system, or is /run or /run/user
// itself.
bool is_system_folder(const std::filesystem::path& path);

}  // namespace zorv::workspace
