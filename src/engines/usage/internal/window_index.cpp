#include "usage/internal/window_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/fd.hpp"
#include "store/fsutil.hpp"
#include "usage/cost_queries.hpp"
#include "usage/internal/path_key.hpp"
#include "usage/scope_telemetry.hpp"

namespace zorv::usage::internal {
namespace {

namespace fs = std::filesystem;

// Totals of one (date, model) pair. Entries with a cost of their own add to own_cost; the tokens
// of the others are kept so that any price list can price them later.
struct Bucket {
  std::int32_t day = 0;
  std::uint32_t model = 0;  // index into FolderData::models
  std::uint64_t count = 0;
  double own_cost = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
};

// The status-change time is part of it: a file rewritten in place with its old size and its
// modification time set back still gets a new one, which no program can set back.
struct FileSig {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  bool operator==(const FileSig&) const = default;
};

struct DirSig {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  long ctime_nsec = 0;
  bool operator==(const DirSig&) const = default;
};

struct FileTotals {
  std::string name;
  FileSig sig;
  // The whole lines' totals; every entry's when the file was read as one list (whole_bytes < 0).
  std::vector<Bucket> buckets;
  // How far this index read the file itself, so that a write that only added to it is read from
  // the end of the last whole line on: that end, the bytes read, and a hash of the bytes just
  // before that end (kEdgeBytes at most) to tell an append from a rewrite. -1: unknown.
  std::int64_t whole_bytes = -1;
  std::int64_t read_bytes = -1;
  std::uint64_t edge_hash = 0;
  // The last line when it has no line feed yet but reads as a counted entry.
  std::optional<Bucket> partial;
};

// Immutable once published; queries sum it without the lock.
struct FolderData {
  std::vector<std::string> models;  // only grows, so file buckets stay valid across rebuilds
  std::vector<FileTotals> files;    // sorted by name
  std::vector<Bucket> merged;       // sorted by (day, model), one bucket per pair
};

// Day files reported written since the last build, by name, with the serial of the last report.
using ChangedFiles = std::unordered_map<std::string, std::uint64_t>;

struct Folder {
  DirSig sig;
  bool has_sig = false;
  bool per_file = true;  // some day file is a link or has other names: check every file
  int wd = -1;
  std::uint64_t generation = 0;
  ChangedFiles changed;  // writes to these files are all that happened since `data` was built
  std::uint64_t change_serial = 0;
  std::uint64_t built_generation = ~std::uint64_t{0};  // `data` is current for this generation
  std::shared_ptr<const FolderData> data;
  std::uint64_t data_generation = 0;  // the generation `data` was started at
  std::uint64_t last_use = 0;
  std::mutex build_mu;  // held while a build reads the files and stores; taken without mu_
};

// Beyond this many written files, listing the folder again is the cheaper check.
constexpr std::size_t kMaxChangedFiles = 64;
// The bytes before the end of the last summed line that must be unchanged for a longer file to be
// read as an append.
constexpr std::int64_t kEdgeBytes = 64;

constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

FileSig file_sig(const struct stat& st) {
  return FileSig{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                 st.st_mtim.tv_nsec, static_cast<std::int64_t>(st.st_ctim.tv_sec),
                 st.st_ctim.tv_nsec};
}

DirSig dir_sig(const struct stat& st) {
  return DirSig{st.st_dev,
                st.st_ino,
                static_cast<std::int64_t>(st.st_mtim.tv_sec),
                st.st_mtim.tv_nsec,
                static_cast<std::int64_t>(st.st_ctim.tv_sec),
                st.st_ctim.tv_nsec};
}

// Gives each model name its index in FolderData::models, adding names it has not seen.
class ModelIds {
 public:
  explicit ModelIds(std::vector<std::string>& models) : models_(models) {
    for (std::uint32_t i = 0; i < models_.size(); ++i) ids_.emplace(models_[i], i);
  }
  std::uint32_t operator()(const std::string& model) {
    auto [it, added] = ids_.emplace(model, static_cast<std::uint32_t>(models_.size()));
    if (added) models_.push_back(model);
    return it->second;
  }

 private:
  std::vector<std::string>& models_;
  std::unordered_map<std::string, std::uint32_t> ids_;
};

// Counts a successful entry with a readable date in its (date, model) bucket.
void add_entry(std::vector<Bucket>& buckets, const chat::TelemetryEntry& e, ModelIds& ids) {
  if (!e.success) return;
  auto day = entry_date(e.timestamp);
  if (!day) return;
  const std::int32_t dn = static_cast<std::int32_t>(day->time_since_epoch().count());
  const std::uint32_t m = ids(e.model);
  auto b = std::find_if(buckets.begin(), buckets.end(),
                        [&](const Bucket& x) { return x.day == dn && x.model == m; });
  if (b == buckets.end()) b = buckets.insert(buckets.end(), Bucket{dn, m});
  ++b->count;
  if (e.cost) {
    b->own_cost += *e.cost;
  } else {
    b->tokens_in += e.tokens_in;
    b->tokens_out += e.tokens_out;
  }
}

// ---- The totals written down for the next process --------------------------------------------
// One file per telemetry folder under the cache root's ".usage-index", named by a hash of the
// folder's path, holding the path, the model names and each day file's signature and buckets,
// with a checksum over all of it. Only day files whose signature can be trusted (see is_trusted)
// go in. A file that is missing, torn, of another version or of another folder is ignored and the
// folder is read as if nothing had been written; the file is a cache, so it is written without
// flushing and a failure to write it is ignored.

constexpr std::uint32_t kIndexMagic = 0x5a555831;  // "ZUX1"
constexpr std::uint32_t kIndexVersion = 1;
// Timestamps advance in ticks (up to two seconds on some file systems): a day file changed within
// the tick of its signature may change again without changing it. Such a file is read again by
// the next process rather than trusted.
constexpr std::int64_t kTimestampTickSec = 2;

std::int64_t trusted_before_sec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             zorv::clock().now_utc().time_since_epoch()).count() - kTimestampTickSec;
}

bool is_trusted(const FileSig& sig, std::int64_t trusted_before) {
  return sig.mtime_sec < trusted_before && sig.ctime_sec < trusted_before;
}

std::uint64_t index_checksum(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

fs::path folder_index_path(const std::string& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t h = index_checksum(key);
  std::string name(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) name[static_cast<std::size_t>(i)] = kHex[h & 15];
  return fsutil::cache_root() / ".usage-index" / (name + ".bin");
}

static_assert(std::is_trivially_copyable_v<Bucket> && sizeof(Bucket) == 40);
static_assert(std::is_trivially_copyable_v<FileSig> && sizeof(FileSig) == 56);

class IndexOut {
 public:
  template <class T>
  void put(T v) {
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_text(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

class IndexIn {
 public:
  explicit IndexIn(std::string_view bytes) : rest_(bytes) {}
  template <class T>
  T get() {
    T v{};
    if (rest_.size() < sizeof v) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return v;
  }
  std::string get_text() {
    const auto n = get<std::uint32_t>();
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string s(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return s;
  }
  // Guards a count read from the file against the bytes that are left.
  bool fits(std::uint64_t count, std::size_t each) {
    ok_ = ok_ && count <= rest_.size() / each;
    return ok_;
  }
  bool ok() const { return ok_; }
  bool done() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

void save_folder_index(const std::string& key, const FolderData& data) {
  const std::int64_t trusted_before = trusted_before_sec();
  IndexOut out;
  out.put(kIndexMagic);
  out.put(kIndexVersion);
  out.put_text(key);
  out.put(static_cast<std::uint64_t>(data.models.size()));
  for (const std::string& m : data.models) out.put_text(m);
  std::uint64_t kept = 0;
  for (const FileTotals& f : data.files) kept += is_trusted(f.sig, trusted_before) ? 1 : 0;
  out.put(kept);
  for (const FileTotals& f : data.files) {
    if (!is_trusted(f.sig, trusted_before)) continue;
    out.put_text(f.name);
    out.put(f.sig);
    out.put(static_cast<std::uint64_t>(f.buckets.size() + (f.partial ? 1 : 0)));
    for (const Bucket& b : f.buckets) out.put(b);
    if (f.partial) out.put(*f.partial);
  }
  out.put(index_checksum(out.bytes()));

  const fs::path path = folder_index_path(key);
  std::error_code ec;
  fsutil::create_private_dirs(path.parent_path(), ec);
  static std::atomic<std::uint64_t> serial{0};
  fs::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string_view rest = out.bytes();
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0 || !rest.empty() || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
  }
}

std::shared_ptr<const FolderData> load_folder_index(const std::string& key) {
  Fd fd(::open(folder_index_path(key).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(sizeof(std::uint64_t)))
    return nullptr;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view body(bytes.data(), bytes.size() - sizeof(std::uint64_t));
  std::uint64_t sum = 0;
  std::memcpy(&sum, bytes.data() + body.size(), sizeof sum);
  if (sum != index_checksum(body)) return nullptr;

  IndexIn in(body);
  if (in.get<std::uint32_t>() != kIndexMagic || in.get<std::uint32_t>() != kIndexVersion ||
      in.get_text() != key || !in.ok())
    return nullptr;
  auto data = std::make_shared<FolderData>();
  const auto models = in.get<std::uint64_t>();
  if (!in.fits(models, sizeof(std::uint32_t))) return nullptr;
  for (std::uint64_t i = 0; i < models; ++i) data->models.push_back(in.get_text());
  const auto files = in.get<std::uint64_t>();
  if (!in.fits(files, sizeof(std::uint32_t) + sizeof(FileSig) + sizeof(std::uint64_t)))
    return nullptr;
  for (std::uint64_t i = 0; i < files && in.ok(); ++i) {
    FileTotals f;
    f.name = in.get_text();
    f.sig = in.get<FileSig>();
    const auto buckets = in.get<std::uint64_t>();
    if (!in.fits(buckets, sizeof(Bucket))) return nullptr;
    for (std::uint64_t b = 0; b < buckets; ++b) {
      f.buckets.push_back(in.get<Bucket>());
      if (f.buckets.back().model >= data->models.size()) return nullptr;
    }
    data->files.push_back(std::move(f));
  }
  if (!in.done()) return nullptr;
  // The rebuild looks names up by binary search.
  std::sort(data->files.begin(), data->files.end(),
            [](const FileTotals& a, const FileTotals& b) { return a.name < b.name; });
  return data;
}

// Sums each file's buckets (its partial last line included) into `merged`.
void merge_files(FolderData& data) {
  data.merged.clear();
  for (const auto& f : data.files) {
    data.merged.insert(data.merged.end(), f.buckets.begin(), f.buckets.end());
    if (f.partial) data.merged.push_back(*f.partial);
  }
  auto less = [](const Bucket& a, const Bucket& b) {
    return a.day != b.day ? a.day < b.day : a.model < b.model;
  };
  std::sort(data.merged.begin(), data.merged.end(), less);
  std::vector<Bucket> merged;
  for (const Bucket& b : data.merged) {
    if (!merged.empty() && merged.back().day == b.day && merged.back().model == b.model) {
      Bucket& m = merged.back();
      m.count += b.count;
      m.own_cost += b.own_cost;
      m.tokens_in += b.tokens_in;
      m.tokens_out += b.tokens_out;
    } else {
      merged.push_back(b);
    }
  }
  data.merged = std::move(merged);
}

// The bytes of the file from `offset` to its end.
bool read_from(int fd, std::int64_t offset, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

// Sums the file's bytes from `from` on into `ft`, whose buckets hold the whole lines before it:
// the whole lines among them for good, a last line without its line feed as `partial`. `bytes`
// holds the file from `start` (at most `from`) to the end read.
void sum_bytes(FileTotals& ft, std::string_view bytes, std::int64_t start, std::int64_t from,
               const fs::path& path, ModelIds& ids) {
  const std::string_view text = bytes.substr(static_cast<std::size_t>(from - start));
  const std::size_t nl = text.rfind('\n');
  const std::size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
  for (const auto& e : parse_entries(text.substr(0, whole), path)) add_entry(ft.buckets, e, ids);
  std::vector<Bucket> last;
  for (const auto& e : parse_entries(text.substr(whole), path)) add_entry(last, e, ids);
  ft.partial.reset();
  if (!last.empty()) ft.partial = last.front();
  ft.whole_bytes = from + static_cast<std::int64_t>(whole);
  ft.read_bytes = start + static_cast<std::int64_t>(bytes.size());
  const std::int64_t edge = std::max<std::int64_t>(0, ft.whole_bytes - kEdgeBytes);
  ft.edge_hash = index_checksum(bytes.substr(static_cast<std::size_t>(edge - start),
                                             static_cast<std::size_t>(ft.whole_bytes - edge)));
}

// The day file read again after a reported write: when this index read it before and the file
// has only grown since, from the end of the last whole line summed; else the whole file. None
// when it is no longer a plain file with one name or cannot be read (the folder is listed again).
std::optional<FileTotals> reread_day_file(const fs::path& dir, const FileTotals& old,
                                          ModelIds& ids) {
  const fs::path path = dir / old.name;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return std::nullopt;
  FileTotals ft{old.name, file_sig(st), {}};
  if (ft.sig == old.sig) return old;

  std::string bytes;
  bool appended = false;
  if (old.whole_bytes >= 0 && ft.sig.dev == old.sig.dev && ft.sig.ino == old.sig.ino &&
      ft.sig.size > old.read_bytes) {
    const std::int64_t start = std::max<std::int64_t>(0, old.whole_bytes - kEdgeBytes);
    const auto edge = static_cast<std::size_t>(old.whole_bytes - start);
    if (!read_from(fd.get(), start, bytes)) return std::nullopt;
    appended = bytes.size() >= edge &&
               index_checksum(std::string_view(bytes).substr(0, edge)) == old.edge_hash;
    if (appended) {
      ft.buckets = old.buckets;
      sum_bytes(ft, bytes, start, old.whole_bytes, path, ids);
    }
  }
  if (!appended) {
    if (!read_from(fd.get(), 0, bytes)) return std::nullopt;
    sum_bytes(ft, bytes, 0, 0, path, ids);
  }
  // The signature vouches for what was read only when nothing was added during the read.
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  ft.sig = file_sig(st);
  if (ft.sig.size != ft.read_bytes) ft.sig.size = -1;
  return ft;
}

// The folder's totals with the named day files read again. None when one of them is not in the
// folder's list or is no longer a plain file with one name: the folder is then listed again.
std::shared_ptr<const FolderData> reread_files(const fs::path& dir, const FolderData& old,
                                               const ChangedFiles& names, bool& keep_on_disk) {
  auto data = std::make_shared<FolderData>();
  data->models = old.models;
  data->files = old.files;
  ModelIds ids(data->models);
  keep_on_disk = false;
  const std::int64_t trusted_before = trusted_before_sec();
  for (const auto& [name, serial] : names) {
    auto it = std::lower_bound(data->files.begin(), data->files.end(), name,
                               [](const FileTotals& a, const std::string& n) { return a.name < n; });
    if (it == data->files.end() || it->name != name) return nullptr;
    auto fresh = reread_day_file(dir, *it, ids);
    if (!fresh) return nullptr;
    if (fresh->sig != it->sig && is_trusted(fresh->sig, trusted_before)) keep_on_disk = true;
    *it = std::move(*fresh);
  }
  merge_files(*data);
  return data;
}

class WindowIndex {
 public:
  ~WindowIndex() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }

  DirTotals totals(const fs::path& dir, const PriceIndex& prices, std::int32_t first,
                   std::int32_t last);
  void note_append(const fs::path& file) {
    std::lock_guard lock(mu_);
    if (auto it = folders_.find(path_key(file.parent_path())); it != folders_.end())
      mark_changed_locked(*it->second, file.filename().native());
  }
  void reset() {
    std::lock_guard lock(mu_);
    for (auto& [key, f] : folders_) unwatch_locked(*f);
    folders_.clear();
    by_wd_.clear();
  }
  void set_watches_enabled(bool enabled) {
    std::lock_guard lock(mu_);
    watches_enabled_ = enabled;
    if (!enabled) {
      for (auto& [key, f] : folders_) {
        unwatch_locked(*f);
        ++f->generation;
      }
      by_wd_.clear();
    }
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return folders_.size();
  }

 private:
  std::shared_ptr<const FolderData> rebuild(const fs::path& dir,
                                            const std::shared_ptr<const FolderData>& old,
                                            bool& per_file, bool& keep_on_disk);
  void drain_locked();
  static void mark_changed_locked(Folder& f, const std::string& name);
  static void forget_changes_locked(Folder& f, const ChangedFiles& seen);
  void watch_locked(const std::string& key, Folder& f, const fs::path& dir);
  void unwatch_locked(Folder& f);
  void evict_locked(const std::string& keep);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Folder>> folders_;
  std::unordered_multimap<int, std::string> by_wd_;
  int inotify_fd_ = -2;  // -2: not opened yet; -1: unavailable
  bool watches_enabled_ = true;
  std::uint64_t tick_ = 0;
};

WindowIndex& index() {
  static WindowIndex w;
  return w;
}

void WindowIndex::drain_locked() {
  if (inotify_fd_ < 0) return;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [key, f] : folders_) ++f->generation;
        continue;
      }
      // A write to a file of the folder names the file; anything else (names added, removed
      // or moved, the folder itself) needs the folder listed again.
      constexpr std::uint32_t kFileWrites = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
      const bool file_write = ev->len > 0 && (ev->mask & ~kFileWrites) == 0;
      auto [from, to] = by_wd_.equal_range(ev->wd);
      for (auto it = from; it != to; ++it) {
        if (auto f = folders_.find(it->second); f != folders_.end()) {
          if (file_write) {
            mark_changed_locked(*f->second, std::string(ev->name));
          } else {
            ++f->second->generation;
          }
          if (ev->mask & IN_IGNORED) f->second->wd = -1;
        }
      }
      if (ev->mask & IN_IGNORED) by_wd_.erase(ev->wd);
    }
  }
}

void WindowIndex::mark_changed_locked(Folder& f, const std::string& name) {
  if (f.changed.size() >= kMaxChangedFiles && !f.changed.contains(name)) {
    f.changed.clear();
    ++f.generation;
    return;
  }
  f.changed.insert_or_assign(name, ++f.change_serial);
}

// What a build that started with `seen` has read; later reports stay.
void WindowIndex::forget_changes_locked(Folder& f, const ChangedFiles& seen) {
  for (const auto& [name, serial] : seen) {
    if (auto it = f.changed.find(name); it != f.changed.end() && it->second == serial)
      f.changed.erase(it);
  }
}

void WindowIndex::watch_locked(const std::string& key, Folder& f, const fs::path& dir) {
  if (!watches_enabled_ || f.wd >= 0) return;
  if (inotify_fd_ == -2) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) inotify_fd_ = -1;
  }
  if (inotify_fd_ < 0) return;
  int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return;  // the watch limit: this folder is checked file by file
  f.wd = wd;
  by_wd_.emplace(wd, key);
}

void WindowIndex::unwatch_locked(Folder& f) {
  if (f.wd < 0) return;
  int wd = f.wd;
  f.wd = -1;
  // Several keys can name one folder, and the kernel gives them one watch.
  for (auto& [key, other] : folders_) {
    if (other->wd == wd) return;
  }
  if (inotify_fd_ >= 0) ::inotify_rm_watch(inotify_fd_, wd);
}

void WindowIndex::evict_locked(const std::string& keep) {
  while (folders_.size() > kMaxIndexedFolders) {
    auto victim = folders_.end();
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->first == keep) continue;
      if (victim == folders_.end() || it->second->last_use < victim->second->last_use) victim = it;
    }
    if (victim == folders_.end()) return;
    const int wd = victim->second->wd;
    std::string key = victim->first;
    unwatch_locked(*victim->second);
    auto [from, to] = by_wd_.equal_range(wd);
    for (auto it = from; it != to; ++it) {
      if (it->second == key) {
        by_wd_.erase(it);
        break;
      }
    }
    folders_.erase(victim);
  }
}

std::shared_ptr<const FolderData> WindowIndex::rebuild(const fs::path& dir,
                                                       const std::shared_ptr<const FolderData>& old,
                                                       bool& per_file, bool& keep_on_disk) {
  auto data = std::make_shared<FolderData>();
  if (old) data->models = old->models;
  ModelIds model_ids(data->models);

  per_file = false;
  keep_on_disk = false;
  const std::int64_t trusted_before = trusted_before_sec();
  std::size_t reused = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return data;
  const int dfd = ::dirfd(d);
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    // One stat per plain file: only a link is followed by a second one.
    struct stat st {};
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::fstatat(dfd, de->d_name, &st, 0) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    // A write through another name is reported to that name's folder only.
    if (link || st.st_nlink > 1) per_file = true;
    FileTotals ft{std::string(name), file_sig(st), {}};
    const FileTotals* reuse = nullptr;
    if (old) {
      auto it =
          std::lower_bound(old->files.begin(), old->files.end(), name,
                           [](const FileTotals& a, std::string_view n) { return a.name < n; });
      if (it != old->files.end() && it->name == name && it->sig == ft.sig) reuse = &*it;
    }
    if (reuse) {
      ft = *reuse;
      ++reused;
    } else {
      // Worth writing down only once it can be trusted by its signature in a later process.
      if (is_trusted(ft.sig, trusted_before)) keep_on_disk = true;
      EntryList entries = load_entries_cached(dir / ft.name);
      for (const auto& e : *entries) add_entry(ft.buckets, e, model_ids);
    }
    data->files.push_back(std::move(ft));
  }
  ::closedir(d);
  if (old && reused < old->files.size()) keep_on_disk = true;  // day files went away

  std::sort(data->files.begin(), data->files.end(),
            [](const FileTotals& a, const FileTotals& b) { return a.name < b.name; });
  merge_files(*data);
  return data;
}

DirTotals sum(const FolderData& data, const PriceIndex& prices, std::int32_t first,
              std::int32_t last) {
  DirTotals out;
  std::vector<const chat::EnginePricing*> price(data.models.size(), nullptr);
  std::vector<bool> resolved(data.models.size(), false);
  auto it = std::lower_bound(data.merged.begin(), data.merged.end(), first,
                             [](const Bucket& b, std::int32_t d) { return b.day < d; });
  for (; it != data.merged.end() && it->day <= last; ++it) {
    out.count += it->count;
    out.cost += it->own_cost;
    if ((it->tokens_in || it->tokens_out) && !prices.empty()) {
      if (!resolved[it->model]) {
        price[it->model] = prices.find(data.models[it->model]);
        resolved[it->model] = true;
      }
      if (const auto* p = price[it->model]) {
        out.cost += static_cast<double>(it->tokens_in) * p->prompt_price +
                    static_cast<double>(it->tokens_out) * p->completion_price;
      }
    }
  }
  return out;
}

DirTotals WindowIndex::totals(const fs::path& dir, const PriceIndex& prices, std::int32_t first,
                              std::int32_t last) {
  const std::string key = path_key(dir);
  DirSig sig;
  std::shared_ptr<Folder> folder;
  std::shared_ptr<const FolderData> old;
  std::uint64_t generation = 0;
  ChangedFiles changed;
  bool files_written = false;
  // Builds of one folder take turns, each starting from what the one before stored: a query
  // never answers with less than an earlier query of the same thread saw.
  std::unique_lock<std::mutex> building;
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    sig = dir_sig(st);
    bool current = false;
    {
      std::lock_guard lock(mu_);
      drain_locked();
      auto [it, added] = folders_.try_emplace(key);
      if (added) {
        it->second = std::make_shared<Folder>();
        evict_locked(key);
      }
      folder = it->second;
      folder->last_use = ++tick_;
      const bool built = folder->data && folder->has_sig && folder->sig == sig &&
                         !folder->per_file && folder->wd >= 0 &&
                         folder->built_generation == folder->generation;
      current = built && folder->changed.empty();
      files_written = built && !current;
      if (!current) {
        // Watch before listing: a write from now on shows up as a new generation or a named
        // file.
        watch_locked(key, *folder, dir);
        generation = folder->generation;
        changed = folder->changed;
      }
      old = folder->data;
    }
    if (current) return sum(*old, prices, first, last);
    if (building.mutex() == &folder->build_mu) break;
    building = std::unique_lock(folder->build_mu);
  }

  if (files_written) {
    bool keep_on_disk = false;
    if (auto data = reread_files(dir, *old, changed, keep_on_disk)) {
      if (keep_on_disk) save_folder_index(key, *data);
      {
        std::lock_guard lock(mu_);
        drain_locked();
        if (auto it = folders_.find(key);
            it != folders_.end() && it->second == folder && folder->data == old) {
          folder->data = data;
          forget_changes_locked(*folder, changed);
        }
      }
      return sum(*data, prices, first, last);
    }
  }

  // A new process starts from the totals an earlier one wrote down: only day files whose
  // signature changed since are read.
  if (!old) old = load_folder_index(key);
  bool per_file = false;
  bool keep_on_disk = false;
  auto data = rebuild(dir, old, per_file, keep_on_disk);
  if (keep_on_disk) save_folder_index(key, *data);
  {
    std::lock_guard lock(mu_);
    drain_locked();
    // A slower rebuild that started before the stored one must not replace it. A write seen
    // while the folder was read leaves the stored totals out of date for the next query.
    if (auto it = folders_.find(key); it != folders_.end() && it->second == folder &&
                                      (!folder->data || generation >= folder->data_generation)) {
      folder->data = data;
      folder->data_generation = generation;
      folder->sig = sig;
      folder->has_sig = true;
      folder->per_file = per_file;
      forget_changes_locked(*folder, changed);
      if (folder->generation == generation) folder->built_generation = generation;
    }
  }
  return sum(*data, prices, first, last);
}

}  // namespace

DirTotals window_totals(const fs::path& dir, const PriceIndex& prices, std::int32_t first_day,
                        std::int32_t last_day) {
  return index().totals(dir, prices, first_day, last_day);
}

void note_append(const fs::path& dir) { index().note_append(dir); }
void reset_window_index_for_testing() { index().reset(); }
void set_watches_enabled_for_testing(bool enabled) { index().set_watches_enabled(enabled); }
std::size_t indexed_folders_for_testing() { return index().size(); }

}  // namespace zorv::usage::internal
