/*
 * Stores each entity's embedding entries as one JSON file, scores them against a query vector, and
 * shares parsed copies through a small process-wide cache. A plain load parses the file on every
 * call, while a cached load opens it, compares its modification time with the cached one and
 * parses only when they differ. Changes take the write lock, load the store, edit its entries in
 * memory and end in save_store, which replaces the file and then drops the cached copy. Because
 * save_store does not take the write lock itself, whoever loads, edits and saves must hold it
 * across all three steps.
 */
#include "memory/vectordb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "core/fd.hpp"
#include "core/time.hpp"
#include "memory/entity_files.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

// Scores must be the same bits on every build: a fused multiply-add would round once where the
// sums round twice. (The x86-64 baseline that both compilers build for has no fused form.)
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace zorv::vectordb {

namespace {

namespace fs = std::filesystem;

// The modification time the cache keys on, as the file system gives it.
struct FileStamp {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  bool operator==(const FileStamp&) const = default;
};

// A reader's shared pointer keeps its store alive after the slot is evicted or dropped, so the
// cache can let go of a store that is still being searched.
struct CacheSlot {
  FileStamp stamp;
  std::shared_ptr<const VectorStore> store;
};

// `mu` guards both the slots and the drop count. The transparent comparator lets a string_view be
// looked up without building a string.
struct StoreCache {
  std::mutex mu;
  std::map<std::string, CacheSlot, std::less<>> slots;
  // Moves on with every drop: a load that read the file before a save finished does not put
  // what it read back, even when the new file carries the same time (file times are coarse).
  std::uint64_t drops = 0;
};

StoreCache& cache() {
  static StoreCache c;
  return c;
}

// Not recursive: a function that holds this mutex must not call another that takes it. save_store
// runs under it and therefore leaves it alone.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

void drop_cached(std::string_view entity_id) {
  std::shared_ptr<const VectorStore> dropped;  // freed after the lock
  StoreCache& c = cache();
  std::lock_guard lock(c.mu);
  // Counted even when the entity has no slot, since a first load may be between its look-up and
  // its insert. The count is shared by all entities, so a drop for one can also keep another's
  // load out of the cache, which costs only a later parse.
  ++c.drops;
  if (auto it = c.slots.find(entity_id); it != c.slots.end()) {
    dropped = std::move(it->second.store);
    c.slots.erase(it);
  }
}

// An opened store file: its bytes are read from the same file whose time was taken.
struct OpenedFile {
  Fd fd;
  FileStamp stamp;
  std::size_t size = 0;
};

// None when the file (or its folder) does not exist.
std::expected<std::optional<OpenedFile>, AppError> open_store_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<OpenedFile>{};
    return std::unexpected(AppError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::from_errno(errno));
  return std::optional<OpenedFile>(
      OpenedFile{std::move(fd), FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                 static_cast<std::size_t>(st.st_size)});
}

// The expected size only reserves memory. Reading goes on until read returns 0, so a file whose
// length changed after fstat is still taken to its end, and an interrupted read is tried again.
std::expected<std::string, AppError> read_rest(int fd, std::size_t expected_size) {
  std::string out;
  out.reserve(expected_size);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A read that found no file (nor, for an entity without a folder, its folder).
bool is_missing(const AppError& e) {
  return e.io_kind() == IoKind::NotFound || e.io_kind() == IoKind::NotADirectory;
}

// The store the bytes hold, or the reason they hold none.
std::expected<VectorStore, AppError> parse_store(std::string_view bytes) {
  // The parse error is passed on because load_for_change hands it to the quarantine as the reason;
  // the plain and cached loads discard it and use an empty store.
  auto parsed = json::from_text<VectorStore>(bytes);
  if (!parsed) return std::unexpected(parsed.error().to_app_error());
  return std::move(*parsed);
}

// load_store for a read-modify-write (under write_lock): a damaged file is moved into the
// quarantine first, so that the save that follows cannot destroy it unseen.
std::expected<VectorStore, AppError> load_for_change(const fs::path& path) {
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) {
    if (is_missing(bytes.error())) return VectorStore{};
    return std::unexpected(std::move(bytes.error()));
  }
  auto parsed = parse_store(*bytes);
  if (parsed) return std::move(*parsed);
  // If the file cannot be moved aside, the change ends here with the error, so no save follows
  // that would overwrite the damaged bytes.
  if (auto moved = fsutil::quarantine_file(path, parsed.error()); !moved)
    return std::unexpected(std::move(moved.error()));
  return VectorStore{};
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The sum of squares, added in order (the order fixes the bits of the result).
float sum_of_squares(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return sum;
}

}  // namespace

std::vector<ScoredPosition> VectorStore::search(std::span<const float> query,
                                                std::size_t k) const {
  std::vector<ScoredPosition> kept;
  if (k == 0 || query.empty()) return kept;
  const float query_squares = sum_of_squares(query);
  const float query_norm = std::sqrt(query_squares);
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const VectorEntry& entry = entries[position];
    // An entry of another length cannot be compared. A zero query skips every entry, which keeps
    // the division below away from a zero norm; zero entries are skipped after their sum is known.
    if (entry.embedding.size() != query.size() || query_squares == 0) continue;
    const float* e = entry.embedding.data();
    const float* q = query.data();
    float dot = 0;
    float squares = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
      dot += e[i] * q[i];
      squares += e[i] * e[i];
    }
    if (squares == 0) continue;
    const float similarity = dot / (query_norm * std::sqrt(squares));
    // Importance scales the similarity between half and full weight for values from 0 to 1. A
    // similarity of 0.15 scores 0.15 at importance 1, but 0.075 at importance 0, which is under
    // the threshold.
    const float score = similarity * (entry.importance * 0.5F + 0.5F);
    // A NaN score fails this comparison too, so it never reaches the sort, which needs values that
    // can be ordered.
    if (score > kMinScore) kept.push_back({position, score});
  }
  // Entries were pushed in position order, so a stable sort settles ties by position. Scores 0.5,
  // 0.8 and 0.5 at positions 0, 1 and 2 with k = 2 give positions 1 and 0.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ScoredPosition& a, const ScoredPosition& b) { return a.score > b.score; });
  if (kept.size() > k) kept.resize(k);
  return kept;
}

std::expected<fs::path, AppError> store_path(std::string_view entity_id) {
  auto dir = memory::client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / std::string(kStoreFile);
}

std::expected<VectorStore, AppError> load_store(std::string_view entity_id) {
  auto path = store_path(entity_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = fsutil::read_file_bytes(*path);
  if (!bytes) {
    if (is_missing(bytes.error())) return VectorStore{};
    return std::unexpected(std::move(bytes.error()));
  }
  // A damaged file is left where it is; a read never moves it.
  return parse_store(*bytes).value_or(VectorStore{});
}

// Takes the cache lock twice, once to look up and once to insert, and reads and parses in between.
// Two threads that miss together may both parse the file; each gets a valid store.
std::expected<std::shared_ptr<const VectorStore>, AppError> load_store_cached(
    std::string_view entity_id) {
  auto path = store_path(entity_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto opened = open_store_file(*path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  StoreCache& c = cache();
  if (!*opened) {
    drop_cached(entity_id);
    return std::make_shared<const VectorStore>();
  }
  std::uint64_t drops = 0;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.slots.find(entity_id); it != c.slots.end() && it->second.stamp == (*opened)->stamp)
      return it->second.store;
    // Taken under the same lock as the look-up, so any drop from here on shows as a difference at
    // the insert.
    drops = c.drops;
  }
  auto bytes = read_rest((*opened)->fd.get(), (*opened)->size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto store = std::make_shared<const VectorStore>(parse_store(*bytes).value_or(VectorStore{}));
  std::vector<std::shared_ptr<const VectorStore>> evicted;  // freed after the lock
  std::lock_guard lock(c.mu);
  // A drop since the look-up, say from 7 to 8, means the file may have been replaced. The caller
  // still gets what the opened file held, but it is not cached.
  if (c.drops != drops) return store;
  // Evicts the first other entity in id order, not the least recently used: with a, b, c and d
  // cached, loading e removes a. The break ends the loop when only this entity's own slot is left.
  while (c.slots.size() >= kCachedEntities) {
    auto other = std::find_if(c.slots.begin(), c.slots.end(),
                              [&](const auto& slot) { return slot.first != entity_id; });
    if (other == c.slots.end()) break;
    evicted.push_back(std::move(other->second.store));
    c.slots.erase(other);
  }
  CacheSlot& slot = c.slots[std::string(entity_id)];
  // The replaced store is moved out first, as assigning over it could free it while the lock is
  // held.
  if (slot.store) evicted.push_back(std::move(slot.store));
  slot = CacheSlot{(*opened)->stamp, store};
  return store;
}

std::expected<void, AppError> save_store(std::string_view entity_id, const VectorStore& store) {
  auto path = store_path(entity_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // With the error code overload, a failed check reads as "not a directory" and does not throw.
  if (!fs::is_directory(path->parent_path(), ec))
    return std::unexpected(AppError::client(404, "Memory of " + std::string(entity_id) + " not found"));
  if (auto written = fsutil::write_atomic(*path, json::to_pretty(store)); !written)
    return std::unexpected(std::move(written.error()));
  // Dropped after the write: dropping first would let a reader cache the old file again before the
  // new one is in place.
  drop_cached(entity_id);
  return {};
}

// The lock lasts as long as the returned object, so the caller must keep it in a named variable
// until its save is done.
std::unique_lock<std::mutex> write_lock() { return std::unique_lock(write_mutex()); }

std::expected<std::size_t, AppError> sync_store_to_feed(std::string_view entity_id,
                                                        const std::vector<std::string>& feed_ids) {
  // The set holds views into `feed_ids`, which outlives it here.
  const std::set<std::string_view> keep(feed_ids.begin(), feed_ids.end());
  auto path = store_path(entity_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto lock = write_lock();
  auto store = load_for_change(*path);
  if (!store) return std::unexpected(std::move(store.error()));
  const std::size_t before = store->entries.size();
  std::erase_if(store->entries, [&](const VectorEntry& e) { return !keep.contains(e.id); });
  const std::size_t removed = before - store->entries.size();
  if (removed == 0) return 0;
  if (auto saved = save_store(entity_id, *store); !saved) return std::unexpected(std::move(saved.error()));
  return removed;
}

std::expected<void, AppError> save_embedded_entry(std::string_view entity_id,
                                                  std::string_view item_id, std::string_view text,
                                                  float importance, std::string_view kind,
                                                  std::vector<float> embedding) {
  // Refused before the lock is taken or any file is touched. An empty embedding passes this check.
  if (!all_finite(embedding) || !std::isfinite(importance))
    return std::unexpected(AppError::json("an embedding holds a value that is not a finite number"));
  auto path = store_path(entity_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto lock = write_lock();
  std::error_code ec;
  // Checked before a damaged file is moved aside: a missing entity has nothing to keep.
  if (!fs::is_directory(path->parent_path(), ec))
    return std::unexpected(AppError::client(404, "Memory of " + std::string(entity_id) + " not found"));
  auto store = load_for_change(*path);
  if (!store) return std::unexpected(std::move(store.error()));
  // Erasing and appending moves a replaced entry to the end, so it now comes after older entries
  // with an equal score.
  std::erase_if(store->entries, [&](const VectorEntry& e) { return e.id == item_id; });
  store->entries.push_back(VectorEntry{std::string(item_id), std::string(text), std::string(kind),
                                       std::move(embedding), importance, timefmt::now_rfc3339()});
  return save_store(entity_id, *store);
}

std::expected<void, AppError> remove_store_in(const fs::path& root, std::string_view entity_id) {
  const auto lock = write_lock();
  auto removed = fsutil::remove_recoverable(memory::client_dir_in(root, entity_id) / kStoreFile,
                                            fsutil::kBackupsKept);
  // Dropped even when the removal failed; the next cached load then simply reads the file again.
  drop_cached(entity_id);
  return removed;
}

std::vector<std::string> cached_entities_for_testing() {
  StoreCache& c = cache();
  std::lock_guard lock(c.mu);
  std::vector<std::string> out;
  for (const auto& [id, slot] : c.slots) out.push_back(id);
  return out;
}

}  // namespace zorv::vectordb
