#include "memory/feed.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/brain_ops.hpp"
#include "memory/entity_files.hpp"
#include "memory/learning_context.hpp"
#include "memory/vectordb.hpp"
#include "memory_audit/memory_audit.hpp"
#include "platform/runtime.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;
using types::MemoryItem;

namespace {

constexpr std::string_view kOutcomeFlipReason = "outcome-flip";
// Bytes of removal rows appended (and flushed) at once.
constexpr std::size_t kRemovedRunBytes = 64 * 1024;
constexpr std::string_view kWithoutSourceWhy =
    "record_outcome / clear_outcome reach here from set_board_status_cmd, a SYNC command — the "
    "short disk barrier preserves concurrent appends";

std::shared_ptr<spdlog::logger> logger() { return log::logger(kMemoryLogTarget); }

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The feed as it stands on disk: its items and the lines that do not read as one.
struct DiskFeed {
  std::vector<MemoryItem> items;
  std::vector<std::string> bad_lines;
};

std::expected<DiskFeed, AppError> read_disk_feed(const fs::path& path) {
  auto text = read_feed_with_retry(path);
  if (!text) return std::unexpected(std::move(text.error()));
  DiskFeed feed;
  for_each_jsonl_line(*text, [&](std::string_view line) {
    if (auto item = json::from_text<MemoryItem>(line)) {
      feed.items.push_back(std::move(*item));
    } else {
      feed.bad_lines.emplace_back(text::cut_to_chars(line, kUnparseableLineChars));
    }
  });
  return feed;
}

std::string feed_text(const std::vector<MemoryItem>& items) {
  std::string out;
  out.reserve(items.size() * 256);
  for (const MemoryItem& item : items) {
    out += json::to_compact(item);
    out += '\n';
  }
  return out;
}

// One audit row per unparseable line not yet recorded in this process run.
std::expected<void, AppError> audit_bad_lines(const fs::path& root, std::string_view entity_id,
                                              const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string digest = hash::sha256_hex(line);
    const std::string key = fmt::format("feed-parse:{}:{}", entity_id, digest);
    if (memory_audit::already_noted(key)) continue;
    auto recorded = memory_audit::record_in(
        root, entity_id, "feed_parse_failure", memory_audit::kOriginLocal, std::nullopt,
        "memory feed line", digest, line,
        "unparseable line dropped by a feed rewrite; the row snapshot is the verbatim copy");
    if (!recorded) return recorded;
    memory_audit::signal_once(
        key, fmt::format("memory feed for {} holds an unparseable line (recorded to the audit "
                         "ledger)",
                         entity_id));
    memory_audit::note(key);
  }
  return {};
}

// The rewrite itself; the caller holds the disk barrier and has checked the id. `dir` is the
// entity's folder under `root`.
std::expected<std::vector<MemoryItem>, AppError> rewrite_under_barrier(
    const fs::path& root, const fs::path& dir, std::string_view entity_id,
    const std::vector<MemoryItem>& items, const KnownIds& known, std::string_view reason) {
  const fs::path path = dir / kMemoryFeedFile;
  auto disk = read_disk_feed(path);
  if (!disk) return std::unexpected(std::move(disk.error()));

  // Ids as views: into the disk's items and the caller's, both alive until the save.
  std::unordered_set<std::string_view> present;
  present.reserve(disk->items.size());
  for (const MemoryItem& on_disk : disk->items) present.insert(on_disk.id);
  // A caller's item that it has seen and that another writer has removed since is a stale copy:
  // writing it would undo that removal (the item is in the removal log already).
  std::unordered_set<std::string_view> written;
  written.reserve(items.size() + disk->items.size());
  std::vector<const MemoryItem*> from_caller;
  from_caller.reserve(items.size());
  for (const MemoryItem& item : items) {
    if (known.contains(item.id) && !present.contains(item.id)) continue;
    written.insert(item.id);
    from_caller.push_back(&item);
  }
  std::vector<std::size_t> from_disk;  // appended since the caller read: kept after its items
  for (std::size_t i = 0; i < disk->items.size(); ++i) {
    const MemoryItem& on_disk = disk->items[i];
    if (known.contains(on_disk.id)) continue;
    if (!written.insert(on_disk.id).second) continue;
    from_disk.push_back(i);
  }

  std::vector<MemoryItem> removed;
  for (const MemoryItem& on_disk : disk->items)
    if (!written.contains(on_disk.id)) removed.push_back(on_disk);
  written.clear();  // its views end with the moves below

  std::vector<MemoryItem> result;
  result.reserve(from_caller.size() + from_disk.size());
  for (const MemoryItem* item : from_caller) result.push_back(*item);
  for (const std::size_t i : from_disk) result.push_back(std::move(disk->items[i]));

  if (auto logged = record_removed_memories_in(root, entity_id, removed, reason); !logged)
    return std::unexpected(std::move(logged.error()));
  if (auto audited = audit_bad_lines(root, entity_id, disk->bad_lines); !audited)
    return std::unexpected(std::move(audited.error()));

  if (auto saved = fsutil::save_with_backup(path, feed_text(result)); !saved)
    return std::unexpected(std::move(saved.error()));
  return result;
}

// The barrier of the entity unless the caller holds it already.
class Barrier {
 public:
  Barrier(std::string_view entity_id, bool held_by_caller) {
    if (held_by_caller) return;
    mutex_ = feed_disk_lock(entity_id);
    mutex_->lock();
  }
  ~Barrier() {
    if (mutex_) mutex_->unlock();
  }
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

 private:
  std::shared_ptr<EntityMutex> mutex_;
};

template <class T>
std::expected<T, AppError> failed(const fsutil::Status& status) {
  return std::unexpected(status.error());
}

// The newest items of the feed whose lines fit in kFeedTrimBytes, in feed order.
std::vector<MemoryItem> newest_within_trim(const std::vector<MemoryItem>& items) {
  std::uint64_t bytes = 0;
  std::size_t first = items.size();
  while (first > 0) {
    const std::uint64_t line = json::to_compact(items[first - 1]).size() + 1;
    if (bytes + line > kFeedTrimBytes) break;
    bytes += line;
    --first;
  }
  return {items.begin() + static_cast<std::ptrdiff_t>(first), items.end()};
}

}  // namespace

fs::path memory_feed_path_in(const fs::path& root, std::string_view entity_id) {
  return client_dir_in(root, entity_id) / std::string(kMemoryFeedFile);
}

fs::path removed_memories_path_in(const fs::path& root, std::string_view entity_id) {
  return client_dir_in(root, entity_id) / std::string(kRemovedMemoriesFile);
}

std::expected<std::string, AppError> read_feed_with_retry(const fs::path& path) {
  auto text = fsutil::read_file_bytes(path);
  if (!text && text.error().io_kind() == IoKind::NotFound) text = fsutil::read_file_bytes(path);
  if (!text) {
    if (text.error().io_kind() == IoKind::NotFound) return std::string();
    return std::unexpected(std::move(text.error()));
  }
  if (!text::is_valid_utf8(*text))
    return std::unexpected(AppError::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return text;
}

void for_each_jsonl_line(std::string_view text,
                         const std::function<void(std::string_view)>& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view one = text.substr(0, end);
    if (end != std::string_view::npos && !one.empty() && one.back() == '\r') one.remove_suffix(1);
    if (!is_blank(one)) line(one);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string read_jsonl_text(const fs::path& path) {
  auto text = fsutil::read_file_bytes(path);
  if (!text || !text::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

std::expected<std::vector<MemoryItem>, AppError> read_memory_feed_at(const fs::path& path) {
  auto text = read_feed_with_retry(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_jsonl<MemoryItem>(*text);
}

std::expected<std::vector<MemoryItem>, AppError> read_memory_feed(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return read_memory_feed_at(*dir / kMemoryFeedFile);
}

std::vector<std::string> unparseable_feed_lines(std::string_view text) {
  std::vector<std::string> lines;
  for_each_jsonl_line(text, [&](std::string_view line) {
    if (!json::from_text<MemoryItem>(line))
      lines.emplace_back(text::cut_to_chars(line, kUnparseableLineChars));
  });
  return lines;
}

std::expected<void, AppError> check_typed_memory_text(std::string_view text) {
  if (text::char_count(text) <= kMemoryTextChars) return {};
  return std::unexpected(AppError::client(
      400, fmt::format("Memory text is longer than {} characters.", kMemoryTextChars)));
}

std::string cut_memory_text(std::string_view text) {
  return std::string(text::cut_to_chars(text, kMemoryTextChars));
}

std::expected<void, AppError> append_memory_item_silent(std::string_view entity_id,
                                                        const MemoryItem& item,
                                                        FeedLockState lock) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return append_memory_item_silent_in(fsutil::data_root(), entity_id, item, lock);
}

std::expected<void, AppError> append_memory_item_silent_in(const fs::path& root,
                                                           std::string_view entity_id,
                                                           const MemoryItem& item,
                                                           FeedLockState lock) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  const Barrier barrier(entity_id, lock.barrier_held);
  const fs::path dir = client_dir_in(root, entity_id);
  const std::string line = json::to_compact(item);
  const fs::path path = dir / kMemoryFeedFile;

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > 0 && size + line.size() + 1 > kFeedCapBytes) {
    // Rotating the whole feed away would leave the brain with this one item; the oldest items
    // leave instead, each recoverable from the removal log.
    auto disk = read_disk_feed(path);
    if (!disk) return std::unexpected(std::move(disk.error()));
    KnownIds known;
    known.reserve(disk->items.size());
    for (const MemoryItem& on_disk : disk->items) known.insert(on_disk.id);
    auto trimmed = rewrite_under_barrier(root, dir, entity_id,
                                         newest_within_trim(disk->items), known, kFeedCapReason);
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  }
  return fsutil::append_jsonl_capped(path, line, kFeedCapBytes, kFeedBackups);
}

AppendedItems append_memory_items_silent(std::string_view entity_id,
                                         std::span<const MemoryItem> items) {
  AppendedItems out;
  if (items.empty()) return out;
  if (auto safe = fsutil::safe_segment(entity_id); !safe) {
    out.error = std::move(safe.error());
    return out;
  }
  auto dir = client_dir(entity_id);
  if (!dir) {
    out.error = std::move(dir.error());
    return out;
  }
  const Barrier barrier(entity_id, false);
  const fs::path root = fsutil::data_root();
  const fs::path path = *dir / kMemoryFeedFile;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) size = 0;
  std::string pending;
  std::size_t pending_items = 0;
  const auto flush = [&]() -> bool {
    if (pending_items == 0) return true;
    if (auto appended = fsutil::append_jsonl_capped(path, pending, kFeedCapBytes, kFeedBackups);
        !appended) {
      out.error = std::move(appended.error());
      return false;
    }
    out.written += pending_items;
    pending.clear();
    pending_items = 0;
    return true;
  };
  for (const MemoryItem& item : items) {
    std::string line = json::to_compact(item);
    if (size > 0 && size + line.size() + 1 > kFeedCapBytes) {
      // The row that trims the feed is written as a lone append writes it.
      if (!flush()) return out;
      if (auto appended = append_memory_item_silent_in(
              root, entity_id, item, FeedLockState::append().with_barrier_held());
          !appended) {
        out.error = std::move(appended.error());
        return out;
      }
      ++out.written;
      size = fs::file_size(path, ec);
      if (ec) size = 0;
      continue;
    }
    if (pending_items > 0) pending += '\n';
    pending += line;
    ++pending_items;
    size += line.size() + 1;
  }
  flush();
  return out;
}

std::expected<void, AppError> append_memory_item(std::string_view entity_id,
                                                 const MemoryItem& item) {
  // The preparation and the publication each ask for the settings: one read serves the add.
  const workspace::SettingsReuse one_read;
  const std::shared_ptr<BrainOps> ops = brain_ops();
  const BrainChange change{.kind = "memory_add", .item = item};
  auto prepared = ops->prepare_change(entity_id, change);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto appended = append_memory_item_silent(entity_id, item); !appended) {
    prepared->withdraw();
    return appended;
  }
  ops->publish_change(entity_id, change, std::move(*prepared));
  return {};
}

std::expected<std::vector<MemoryItem>, AppError> write_memory_feed(
    std::string_view entity_id, const std::vector<MemoryItem>& items, FeedLockState lock,
    std::string_view reason) {
  if (!lock.unlocked_reason.empty()) {
    logger()->debug(
        "feed rewritten for {} with no feed lock ({}) — an append landing before the disk "
        "barrier is preserved",
        entity_id, lock.unlocked_reason);
  }
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return failed<std::vector<MemoryItem>>(safe);
  const Barrier barrier(entity_id, lock.barrier_held);
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  static const KnownIds kNone;
  return rewrite_under_barrier(fsutil::data_root(), *dir, entity_id, items,
                               lock.known_ids ? *lock.known_ids : kNone, reason);
}

std::expected<void, AppError> rewrite_feed_without_source(std::string_view entity_id,
                                                          std::string_view source) {
  auto feed = read_memory_feed(entity_id);
  if (!feed) return std::unexpected(std::move(feed.error()));
  KnownIds known;
  known.reserve(feed->size());
  std::vector<MemoryItem> kept;
  for (MemoryItem& item : *feed) {
    known.insert(item.id);
    if (!item.source_chat_id || *item.source_chat_id != source) kept.push_back(std::move(item));
  }
  auto written =
      write_memory_feed(entity_id, kept, FeedLockState::not_held(known, kWithoutSourceWhy),
                        kOutcomeFlipReason);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, AppError> replace_source_row(std::string_view entity_id,
                                                 std::string_view source,
                                                 const std::optional<MemoryItem>& row,
                                                 std::string_view reason) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  const Barrier barrier(entity_id, false);
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto disk = read_disk_feed(*dir / kMemoryFeedFile);
  if (!disk) return std::unexpected(std::move(disk.error()));
  KnownIds known;
  known.reserve(disk->items.size());
  std::vector<MemoryItem> kept;
  for (MemoryItem& item : disk->items) {
    known.insert(item.id);
    if (!item.source_chat_id || *item.source_chat_id != source) kept.push_back(std::move(item));
  }
  if (row) kept.push_back(*row);
  auto written = rewrite_under_barrier(fsutil::data_root(), *dir, entity_id, kept, known, reason);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, AppError> record_removed_memories_in(const fs::path& root,
                                                         std::string_view entity_id,
                                                         const std::vector<MemoryItem>& items,
                                                         std::string_view reason) {
  if (items.empty()) return {};
  const fs::path path = removed_memories_path_in(root, entity_id);
  if (auto made = fsutil::create_dir_all(path.parent_path()); !made) return made;
  RemovedMemory row{std::string(entity_id), timefmt::now_rfc3339(), std::string(reason), {}};
  // Rows go out in runs of whole lines, one flush per run rather than per row: a cap trim or a
  // clear logs thousands. A run is never split, so the log still rotates between rows.
  std::string run;
  for (const MemoryItem& item : items) {
    row.item = item;
    std::string line = json::to_compact(row);
    if (!run.empty() && run.size() + 1 + line.size() > kRemovedRunBytes) {
      if (auto appended =
              fsutil::append_jsonl_capped(path, run, kRemovedLogCapBytes, kRemovedLogBackups);
          !appended)
        return appended;
      run.clear();
    }
    if (!run.empty()) run += '\n';
    run += line;
  }
  return fsutil::append_jsonl_capped(path, run, kRemovedLogCapBytes, kRemovedLogBackups);
}

// ---------------------------------------------------------------------------------------------
// MemoryFeed

MemoryFeed::MemoryFeed(std::string client_id, std::vector<MemoryItem> items, DistillHolder guard)
    : client_id_(std::move(client_id)), items_(std::move(items)), learning_guard_(std::move(guard)) {
  known_ids_.reserve(items_.size());
  for (const MemoryItem& item : items_) known_ids_.insert(item.id);
}

std::expected<void, AppError> MemoryFeed::append_item_silent(const MemoryItem& item) {
  if (auto appended = append_memory_item_silent(client_id_, item); !appended) return appended;
  known_ids_.insert(item.id);
  items_.push_back(item);
  return {};
}

std::expected<void, AppError> MemoryFeed::rewrite(const std::vector<MemoryItem>& items,
                                                  std::string_view reason) {
  auto written = write_memory_feed(client_id_, items, FeedLockState::held(known_ids_), reason);
  if (!written) return std::unexpected(std::move(written.error()));
  for (const MemoryItem& item : *written) known_ids_.insert(item.id);
  items_ = std::move(*written);
  return {};
}

std::expected<std::uint32_t, AppError> MemoryFeed::remove_item_silent(std::string_view id,
                                                                      std::string_view reason) {
  std::vector<MemoryItem> kept;
  kept.reserve(items_.size());
  for (const MemoryItem& item : items_)
    if (item.id != id) kept.push_back(item);
  const auto dropped = static_cast<std::uint32_t>(items_.size() - kept.size());
  if (dropped == 0) return 0u;
  if (auto rewritten = rewrite(kept, reason); !rewritten)
    return std::unexpected(std::move(rewritten.error()));
  return dropped;
}

std::expected<std::uint32_t, AppError> MemoryFeed::remove_item(std::string_view id,
                                                               std::string_view reason) {
  const bool present = std::any_of(items_.begin(), items_.end(),
                                   [&](const MemoryItem& item) { return item.id == id; });
  if (!present) return 0u;
  const std::vector<std::string> ids{std::string(id)};
  const std::shared_ptr<BrainOps> ops = brain_ops();
  if (auto admitted = ops->admit_memory_removals(client_id_, ids); !admitted)
    return std::unexpected(std::move(admitted.error()));
  auto removed = remove_item_silent(id, reason);
  if (!removed) {
    // Published, the removal would delete on the other devices an item this one keeps.
    if (auto withdrawn = ops->withdraw_memory_removals(client_id_, ids); !withdrawn) {
      logger()->warn("withdrawing the removal of {} from {} failed: {}", id, client_id_,
                     withdrawn.error().message());
    }
    return removed;
  }
  if (*removed > 0) {
    if (auto finished = ops->finish_memory_removals(client_id_); !finished)
      return std::unexpected(std::move(finished.error()));
  }
  return removed;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, AppError> MemoryFeed::replace_items_silent(
    const std::vector<std::string>& remove_ids, const std::vector<MemoryItem>& new_items,
    std::string_view reason) {
  const KnownIds removing(remove_ids.begin(), remove_ids.end());
  std::vector<MemoryItem> kept;
  kept.reserve(items_.size() + new_items.size());
  KnownIds present;
  for (const MemoryItem& item : items_) {
    if (removing.contains(item.id)) continue;
    present.insert(item.id);
    kept.push_back(item);
  }
  const auto removed = static_cast<std::uint32_t>(items_.size() - kept.size());
  std::uint32_t added = 0;
  for (const MemoryItem& item : new_items) {
    if (!present.insert(item.id).second) continue;
    kept.push_back(item);
    ++added;
  }
  if (removed == 0 && added == 0) return std::pair<std::uint32_t, std::uint32_t>{0, 0};
  if (auto rewritten = rewrite(kept, reason); !rewritten)
    return std::unexpected(std::move(rewritten.error()));
  return std::pair{removed, added};
}

std::expected<MemoryFeed, AppError> take_feed(std::string_view entity_id, DistillHolder guard) {
  auto items = read_memory_feed(entity_id);
  if (!items) return std::unexpected(std::move(items.error()));  // the guard goes with it
  return MemoryFeed(std::string(entity_id), std::move(*items), std::move(guard));
}

std::expected<MemoryFeed, AppError> lock_memory_feed(std::string_view entity_id) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return failed<MemoryFeed>(safe);
  const std::shared_ptr<DistillLock> lock = distill_lock(entity_id);
  DistillHolder guard = lock->try_acquire();
  if (!guard.holds()) {
    runtime::declare_long_running();
    guard = lock->acquire();
  }
  return take_feed(entity_id, std::move(guard));
}

std::expected<MemoryFeed, AppError> lock_memory_feed_until(std::string_view entity_id,
                                                           const CancelToken& stop) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return failed<MemoryFeed>(safe);
  DistillHolder guard = distill_lock(entity_id)->acquire_until(stop);
  if (!guard.holds())
    return std::unexpected(AppError(app_error::Stream{std::string(kLearningStopped)}));
  return take_feed(entity_id, std::move(guard));
}

void sync_vector_index(std::string_view entity_id) {
  auto feed = read_memory_feed(entity_id);
  if (!feed) return;
  std::vector<std::string> ids;
  ids.reserve(feed->size());
  for (MemoryItem& item : *feed) ids.push_back(std::move(item.id));
  if (auto synced = vectordb::sync_store_to_feed(entity_id, ids); !synced)
    logger()->warn("vector index sync failed for {}: {}", entity_id, synced.error().message());
}

}  // namespace zorv::memory
