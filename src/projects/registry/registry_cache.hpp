#pragma once
// zorv::registry registry cache: the last registry parsed from a registry file, kept with the
// identity of the file it came from (device, inode, size, modification and status-change times
// in nanoseconds) and reused while the file on disk keeps that identity.
//
// The atomic writer replaces the file, so every save is a new inode; a rewrite in place changes
// the status-change time, which no program can set back. A file whose status-change time is so
// recent that a later write could land in the same timestamp tick, or that lies on a file system
// whose timestamps cannot be relied on so (network, FUSE, FAT), is compared byte for byte
// instead; on the local file systems a file is trusted by identity alone once older than that. The entry is also tagged with the
// account generation it was read under and with the file's path, so an account transition or a
// change of data root never meets it.
//
// Threads: any thread may call these; one mutex covers the entry (reads of one file are
// serialised, so two callers never parse the same bytes twice).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "types/registry.hpp"

namespace zorv::registry {

// What stat tells of a file or folder that changes with its contents: device, inode, size, and the
// modification and status-change times in nanoseconds. A folder's times move whenever an entry is
// added, removed or renamed in it.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the folder `dir`, when it vouches for the folder's entries: nothing when it
// cannot be read, when the folder lies on a file system whose times cannot be relied on, or while
// a change could still land in the same timestamp tick and leave the identity as it is.
std::optional<FileIdentity> settled_folder_identity(const std::filesystem::path& dir);

// One parse of the registry file: the rows as read, and as the status normalisation leaves them
// (the same object when it changes nothing). Shared, never changed after it is built.
struct RegistryVersions {
  std::shared_ptr<const types::Registry> as_read;
  std::shared_ptr<const types::Registry> normalized;
};

// Parses `bytes`. `spare`, when not null, is the parse this one replaces, held by nobody else any
// more: the function may read over it so that its memory serves again, which it may do only
// when it built that object itself and mutable.
using RegistryParse = std::function<std::expected<RegistryVersions, AppError>(
    std::string_view bytes, std::shared_ptr<const types::Registry> spare)>;

// The parse of the file at `path`: the cached one while the file is the one it came from, else
// the file read and parsed now (and remembered when the file held still while it was read).
// The memory of the last read stays for the next one: the parse it replaces, when no reader holds
// it any more, and a buffer of the file's size.
// Nothing when the file cannot be opened or read or does not parse: the caller then runs its own
// loader, with its rules for missing, unreadable and unparsable files; nothing is remembered
// for such a file.
std::optional<RegistryVersions> read_registry_cached(const std::filesystem::path& path,
                                                     const RegistryParse& parse);

// Drops the cached registry. Account transitions and data-root changes call it; the generation
// and path tags already keep a stale entry from being served, this frees it at once.
void forget_registry_cache() noexcept;

}  // namespace zorv::registry
