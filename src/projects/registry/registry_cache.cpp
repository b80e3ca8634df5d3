#include "registry/registry_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "core/clock.hpp"
#include "core/fd.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"

namespace zorv::registry {

namespace registry_cache_detail {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Timestamps are taken from a clock that advances in ticks: a write in the same tick as the one
// that produced the cached file leaves the status-change time as it was. On the local Linux file
// systems below the tick is a jiffy (at most 10 ms) of this machine's clock, and a file is
// trusted by its identity alone once its status-change time is this far behind the clock.
// Elsewhere (network and FUSE file systems, whose times may come from another clock, FAT with
// its two-second steps) the identity never vouches alone: the bytes are compared on every read.
constexpr std::int64_t kLocalTimestampTickNs = 100'000'000;
constexpr std::int64_t kNeverTrusted = -1;

std::int64_t timestamp_tick_ns(const std::filesystem::path& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return kNeverTrusted;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlayfs (times from its local upper layer)
      return kLocalTimestampTickNs;
    default:
      return kNeverTrusted;
  }
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNsPerSecond + st.st_ctim.tv_nsec};
}

std::int64_t realtime_now_ns() {
  return static_cast<std::int64_t>(zorv::clock().now_utc().time_since_epoch().count());
}

// True while a later write could still leave `id` unchanged (see kLocalTimestampTickNs). A clock
// set back behind the file keeps it racy, which only costs a byte comparison.
bool is_racy(const FileIdentity& id, std::int64_t tick_ns) {
  return tick_ns == kNeverTrusted || id.ctime_ns > realtime_now_ns() - tick_ns;
}

std::optional<FileIdentity> stat_identity(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

// The whole file as one snapshot: its bytes and the identity it had before and after the read.
struct FileSnapshot {
  std::string bytes;
  FileIdentity before;
  FileIdentity after;
};

// One buffer of the file's size, filled straight from the file: never zero-filled first, never
// grown and copied; `buffer` lends its capacity. A file that grew meanwhile is still read to its
// end; its identity has moved, so that parse is not kept.
std::optional<FileSnapshot> read_snapshot(const std::filesystem::path& path, std::string buffer) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileSnapshot snap;
  snap.before = identity_of(st);
  snap.bytes = std::move(buffer);
  bool failed = false;
  const auto fill = [&](char* p, std::size_t n) {
    std::size_t filled = 0;
    while (filled < n) {
      const ssize_t got = ::read(fd.get(), p + filled, n - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  };
  const auto size = static_cast<std::size_t>(st.st_size);
  snap.bytes.resize_and_overwrite(size, fill);
  if (!failed && snap.bytes.size() == size) {
    char more[4096];
    for (std::size_t got; (got = fill(more, sizeof more)) > 0;) snap.bytes.append(more, got);
  }
  if (failed) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  snap.after = identity_of(st);
  return snap;
}

struct Entry {
  std::filesystem::path path;
  std::uint64_t generation = 0;
  FileIdentity identity;
  std::int64_t tick_ns = kNeverTrusted;  // of the file system the file is on
  RegistryVersions versions;
  // The bytes parsed, kept only while the identity alone cannot vouch for them.
  std::optional<std::string> racy_bytes;
};

struct Cache {
  std::mutex mutex;
  std::optional<Entry> entry;
  // The buffer of an earlier read, filled by the next: fresh memory of the file's size would cost
  // a page fault per page on every change.
  std::string spare_bytes;
};

// Never destroyed: a thread still reading while the process exits never meets a dead mutex.
Cache& cache() {
  alignas(Cache) static unsigned char storage[sizeof(Cache)];
  static Cache* const instance = ::new (static_cast<void*>(storage)) Cache();
  return *instance;
}

// Keeps the larger buffer for the next read.
void keep_bytes(Cache& c, std::string&& bytes) {
  if (bytes.capacity() > c.spare_bytes.capacity()) c.spare_bytes = std::move(bytes);
}

// Drops the entry, and answers its rows as read when nobody else holds them: the next parse then
// reads over them and their lists keep their capacity. Rows a reader still holds are left alone.
std::shared_ptr<const types::Registry> take_unshared(std::optional<Entry>& entry) {
  if (!entry) return nullptr;
  RegistryVersions v = std::move(entry->versions);
  entry.reset();
  v.normalized.reset();
  if (v.as_read.use_count() != 1) return nullptr;
  // Pairs with the release of the last other holder's count: its reads of the rows happen
  // before whatever the parse now writes over them.
  std::atomic_thread_fence(std::memory_order_acquire);
  return v.as_read;
}

}  // namespace registry_cache_detail

std::optional<RegistryVersions> read_registry_cached(const std::filesystem::path& path,
                                                     const RegistryParse& parse) {
  namespace d = registry_cache_detail;
  d::Cache& c = d::cache();
  std::lock_guard lock(c.mutex);
  // Taken before the read: a transition that moves it on meanwhile leaves the entry stale.
  const std::uint64_t generation = account_boundary::generation();
  if (c.entry && (c.entry->generation != generation || c.entry->path != path)) c.entry.reset();

  if (c.entry && !c.entry->racy_bytes) {
    const std::optional<FileIdentity> now = d::stat_identity(path);
    if (now && *now == c.entry->identity) return c.entry->versions;
  }

  std::optional<d::FileSnapshot> snap = d::read_snapshot(path, std::move(c.spare_bytes));
  if (!snap) {
    c.entry.reset();
    return std::nullopt;
  }
  const bool held_still = snap->before == snap->after;
  if (held_still && c.entry && c.entry->identity == snap->after && c.entry->racy_bytes &&
      *c.entry->racy_bytes == snap->bytes) {
    if (!d::is_racy(snap->after, c.entry->tick_ns)) {
      d::keep_bytes(c, std::move(*c.entry->racy_bytes));
      c.entry->racy_bytes.reset();
    }
    d::keep_bytes(c, std::move(snap->bytes));
    return c.entry->versions;
  }

  if (c.entry && c.entry->racy_bytes) d::keep_bytes(c, std::move(*c.entry->racy_bytes));
  std::expected<RegistryVersions, AppError> parsed = parse(snap->bytes, d::take_unshared(c.entry));
  if (!parsed) {
    d::keep_bytes(c, std::move(snap->bytes));
    return std::nullopt;
  }
  if (held_still) {
    d::Entry e{path, generation, snap->after, d::timestamp_tick_ns(path), *parsed, std::nullopt};
    if (d::is_racy(snap->after, e.tick_ns)) e.racy_bytes = std::move(snap->bytes);
    c.entry = std::move(e);
  }
  d::keep_bytes(c, std::move(snap->bytes));
  return std::move(*parsed);
}

std::optional<FileIdentity> settled_folder_identity(const std::filesystem::path& dir) {
  namespace d = registry_cache_detail;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const FileIdentity id = d::identity_of(st);
  if (d::is_racy(id, d::timestamp_tick_ns(dir))) return std::nullopt;
  return id;
}

void forget_registry_cache() noexcept {
  namespace d = registry_cache_detail;
  d::Cache& c = d::cache();
  std::lock_guard lock(c.mutex);
  c.entry.reset();
  std::string().swap(c.spare_bytes);
  forget_project_cards();
}

}  // namespace zorv::registry
