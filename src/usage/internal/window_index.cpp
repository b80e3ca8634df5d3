/*
 * Counts a folder's successful usage entries over a range of days and sums their cost, without
 * reloading unchanged files. WindowIndex::totals keeps one Folder per path key and trusts its
 * stored FolderData only while the directory signature, the inotify watch and a generation counter
 * agree. Otherwise rebuild lists the folder again, reusing the buckets of files with an unchanged
 * signature. sum applies the prices at query time, so a new price list needs no rebuild. mu_
 * guards the map and the Folder fields; rebuild and sum run outside it on data that no longer
 * changes once published.
 */
#include "usage/internal/window_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "usage/cost_queries.hpp"
#include "usage/internal/path_key.hpp"
#include "usage/scope_telemetry.hpp"

namespace zorv::usage::internal {
namespace {

namespace fs = std::filesystem;

// Totals of one (date, model) pair. Entries with a cost of their own add to own_cost; the tokens
// of the others are kept so that any price list can price them later.
struct Bucket {
  // The count of the entry date's time_since_epoch; the first and last day of a query must use the
  // same unit.
  std::int32_t day = 0;
  std::uint32_t model = 0;  // index into FolderData::models
  std::uint64_t count = 0;
  double own_cost = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
};

// Equal signatures let rebuild keep a file's buckets without loading it. Device and inode tell a
// replaced file, size and modification time a rewritten one.
struct FileSig {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const FileSig&) const = default;
};

// A folder's times change when names in it come or go, but not when an existing file is appended
// to, so an equal signature alone does not make totals current.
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
  std::vector<Bucket> buckets;
};

// Immutable once published; queries sum it without the lock.
struct FolderData {
  std::vector<std::string> models;  // only grows, so file buckets stay valid across rebuilds
  std::vector<FileTotals> files;    // sorted by name
  std::vector<Bucket> merged;       // sorted by (day, model), one bucket per pair
};

struct Folder {
  DirSig sig;
  bool has_sig = false;
  bool per_file = true;  // some day file is a link or has other names: check every file
  // Below zero means no watch, and totals then rebuilds on every query.
  int wd = -1;
  // Raised by note_append, by inotify events and by switching the watches off; a rebuild compares
  // it before and after to notice changes made meanwhile.
  std::uint64_t generation = 0;
  // Starts at the largest value, so it does not match the initial generation 0.
  std::uint64_t built_generation = ~std::uint64_t{0};  // `data` is current for this generation
  std::shared_ptr<const FolderData> data;
  std::uint64_t data_generation = 0;  // the generation `data` was started at
  std::uint64_t last_use = 0;
};

constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

FileSig file_sig(const struct stat& st) {
  return FileSig{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                 st.st_mtim.tv_nsec};
}

DirSig dir_sig(const struct stat& st) {
  return DirSig{st.st_dev,
                st.st_ino,
                static_cast<std::int64_t>(st.st_mtim.tv_sec),
                st.st_mtim.tv_nsec,
                static_cast<std::int64_t>(st.st_ctim.tv_sec),
                st.st_ctim.tv_nsec};
}

class WindowIndex {
 public:
  ~WindowIndex() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }

  DirTotals totals(const fs::path& dir, const PriceIndex& prices, std::int32_t first,
                   std::int32_t last);
  void note_append(const fs::path& dir) {
    std::lock_guard lock(mu_);
    // A folder not indexed yet needs no mark, as its first query builds it anyway.
    if (auto it = folders_.find(path_key(dir)); it != folders_.end()) ++it->second->generation;
  }
  void reset() {
    std::lock_guard lock(mu_);
    for (auto& [key, f] : folders_) unwatch_locked(*f);
    // A query still rebuilding keeps its Folder alive through its own pointer, then finds it gone
    // from the map and does not store the result.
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
                                            bool& per_file);
  void drain_locked();
  void watch_locked(const std::string& key, Folder& f, const fs::path& dir);
  void unwatch_locked(Folder& f);
  void evict_locked(const std::string& keep);

  std::mutex mu_;
  // Shared pointers let a query go on using a Folder that is evicted meanwhile, and let it tell
  // that Folder from a later one under the same key.
  std::unordered_map<std::string, std::shared_ptr<Folder>> folders_;
  // One watch can serve several keys, because inotify returns the same descriptor for the same
  // folder.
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
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking: an empty queue makes read fail with EAGAIN, which ends the
    // loop.
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      // Each event is followed by len bytes of name, padding included, so the step lands on the
      // next header.
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // The kernel dropped events and does not say whose, so every folder counts as changed.
        for (auto& [key, f] : folders_) ++f->generation;
        continue;
      }
      auto [from, to] = by_wd_.equal_range(ev->wd);
      for (auto it = from; it != to; ++it) {
        if (auto f = folders_.find(it->second); f != folders_.end()) {
          ++f->second->generation;
          // IN_IGNORED means the kernel has ended the watch, for instance because the folder was
          // deleted. With wd back at -1 the next query can set a new one.
          if (ev->mask & IN_IGNORED) f->second->wd = -1;
        }
      }
      // Erased after the loop, which still walks this range.
      if (ev->mask & IN_IGNORED) by_wd_.erase(ev->wd);
    }
  }
}

void WindowIndex::watch_locked(const std::string& key, Folder& f, const fs::path& dir) {
  if (!watches_enabled_ || f.wd >= 0) return;
  if (inotify_fd_ == -2) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Any failure is stored as -1, so opening is not tried again on later queries.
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
  // Cleared before the scan below, which would otherwise find this folder itself and leave the
  // watch in place.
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
      // The folder just added still has last_use 0 and would be the first to go without this
      // exception.
      if (it->first == keep) continue;
      if (victim == folders_.end() || it->second->last_use < victim->second->last_use) victim = it;
    }
    if (victim == folders_.end()) return;
    // Saved now because unwatch_locked resets the folder's wd, while the by_wd_ entry is still to
    // be found by the old value.
    const int wd = victim->second->wd;
    std::string key = victim->first;
    unwatch_locked(*victim->second);
    auto [from, to] = by_wd_.equal_range(wd);
    for (auto it = from; it != to; ++it) {
      // Other keys may share the descriptor, so just the entry of the evicted key is removed.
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
                                                       bool& per_file) {
  auto data = std::make_shared<FolderData>();
  // Reused buckets hold indexes into this list, so the old models keep their places and new ones
  // go to the end.
  if (old) data->models = old->models;
  std::unordered_map<std::string, std::uint32_t> model_ids;
  for (std::uint32_t i = 0; i < data->models.size(); ++i) model_ids.emplace(data->models[i], i);
  // Answers a model's index, adding unknown names: with models {a, b}, "a" gives 0 and a new "c"
  // gives 2.
  auto intern = [&](const std::string& model) {
    auto [it, added] = model_ids.emplace(model, static_cast<std::uint32_t>(data->models.size()));
    if (added) data->models.push_back(model);
    return it->second;
  };

  per_file = false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return data;
  const int dfd = ::dirfd(d);
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Flags 0 follow links, so a link to a regular file is counted and carries its target's
    // signature.
    if (::fstatat(dfd, de->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    struct stat lst {};
    if (::fstatat(dfd, de->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(lst.st_mode) ||
        st.st_nlink > 1) {
      // A write through another name is reported to that name's folder only.
      per_file = true;
    }
    // The signature is taken before the entries are loaded. A file that grows in between keeps the
    // older size here and is loaded again by the next rebuild.
    FileTotals ft{std::string(name), file_sig(st), {}};
    const FileTotals* reuse = nullptr;
    if (old) {
      auto it =
          std::lower_bound(old->files.begin(), old->files.end(), name,
                           [](const FileTotals& a, std::string_view n) { return a.name < n; });
      if (it != old->files.end() && it->name == name && it->sig == ft.sig) reuse = &*it;
    }
    if (reuse) {
      ft.buckets = reuse->buckets;
    } else {
      EntryList entries = load_entries_cached(dir / ft.name);
      for (const auto& e : *entries) {
        // Failed entries and those without a readable date are left out of both the count and the
        // cost.
        if (!e.success) continue;
        auto day = entry_date(e.timestamp);
        if (!day) continue;
        const std::int32_t dn = static_cast<std::int32_t>(day->time_since_epoch().count());
        const std::uint32_t m = intern(e.model);
        auto b = std::find_if(ft.buckets.begin(), ft.buckets.end(),
                              [&](const Bucket& x) { return x.day == dn && x.model == m; });
        if (b == ft.buckets.end()) b = ft.buckets.insert(ft.buckets.end(), Bucket{dn, m});
        ++b->count;
        // An entry with its own cost adds no tokens, or sum would charge it a second time. A cost
        // of 0.02 with 1000 tokens adds 0.02 to own_cost and nothing to tokens_in.
        if (e.cost) {
          b->own_cost += *e.cost;
        } else {
          b->tokens_in += e.tokens_in;
          b->tokens_out += e.tokens_out;
        }
      }
    }
    data->files.push_back(std::move(ft));
  }
  ::closedir(d);

  // readdir promises no order, and the binary search of the next rebuild needs the names sorted.
  std::sort(data->files.begin(), data->files.end(),
            [](const FileTotals& a, const FileTotals& b) { return a.name < b.name; });
  for (const auto& f : data->files) {
    data->merged.insert(data->merged.end(), f.buckets.begin(), f.buckets.end());
  }
  auto less = [](const Bucket& a, const Bucket& b) {
    return a.day != b.day ? a.day < b.day : a.model < b.model;
  };
  // Sorting brings equal pairs from different files together for the single pass below: (5,0),
  // (5,1) and (5,0) become (5,0), (5,0), (5,1) and fold into two buckets.
  std::sort(data->merged.begin(), data->merged.end(), less);
  std::vector<Bucket> merged;
  for (const Bucket& b : data->merged) {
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
  data->merged = std::move(merged);
  return data;
}

DirTotals sum(const FolderData& data, const PriceIndex& prices, std::int32_t first,
              std::int32_t last) {
  DirTotals out;
  std::vector<const chat::EnginePricing*> price(data.models.size(), nullptr);
  // A null price can also mean that the list has none for the model; this flag keeps such a model
  // from being looked up again.
  std::vector<bool> resolved(data.models.size(), false);
  // Jumps to the first bucket on or after the first day. Both ends are inclusive, and a first day
  // after the last gives zero totals.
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
      // Tokens of a model without a price still count as entries but add no cost.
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
  struct stat st {};
  // A missing folder or a path that is not a folder answers zero totals and gets no index entry.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // Taken before the listing, so a name added during the rebuild leaves an older signature that
  // the next query finds different.
  const DirSig sig = dir_sig(st);

  std::shared_ptr<Folder> folder;
  std::shared_ptr<const FolderData> old;
  std::uint64_t generation = 0;
  bool current = false;
  {
    std::lock_guard lock(mu_);
    // Pending events must reach the generation before it is compared, or a write already reported
    // would be missed.
    drain_locked();
    auto [it, added] = folders_.try_emplace(key);
    if (added) {
      it->second = std::make_shared<Folder>();
      evict_locked(key);
    }
    folder = it->second;
    folder->last_use = ++tick_;
    // Stored totals are used as they are only with a live watch, no linked files, the same
    // directory signature and no change since the build.
    current = folder->data && folder->has_sig && folder->sig == sig && !folder->per_file &&
              folder->wd >= 0 && folder->built_generation == folder->generation;
    if (!current) {
      // Watch before listing: a write from now on shows up as a new generation.
      watch_locked(key, *folder, dir);
      generation = folder->generation;
    }
    old = folder->data;
  }
  // Summed without the lock; old keeps this data alive even if another query replaces it.
  if (current) return sum(*old, prices, first, last);

  bool per_file = false;
  auto data = rebuild(dir, old, per_file);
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
      // If generation was 7 at the start and a write raised it to 8, the data is stored but not
      // marked current, so the next query rebuilds and reuses the unchanged files.
      if (folder->generation == generation) folder->built_generation = generation;
    }
  }
  // The caller gets its own result even when the check above kept it out of the index.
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
