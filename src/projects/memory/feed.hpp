#pragma once
// zorv::memory feed: the memory feed store of a brain entity. Owns "memory.jsonl" (one compact
// MemoryItem per line, oldest first) and its removal log "memory-removed.jsonl" in the entity's
// folder: tolerant reads, capped appends, whole-file rewrites that keep every item another
// writer appended meanwhile, and the MemoryFeed handle through which commands edit the feed
// while learning is held off. Nothing here emits an event, takes a revision snapshot or touches
// the embedding index, except sync_vector_index, which callers run after their edits.
//
// Locks (distill_lock.hpp): every append and rewrite holds the entity's disk barrier
// (feed_disk_lock) for its whole read-merge-write, unless the caller says it already holds it
// (FeedLockState::barrier_held); readers take no lock and see the old or the new file whole.
// lock_memory_feed waits for the entity's distillation lock; no function here takes that lock
// while holding the barrier, and no BrainOps member is called under the barrier.
// Threads: any thread; every function but the lock_memory_feed waits is synchronous.
// Failure: an entity id that fails fsutil::safe_segment is its Io error before any lock or file
// access; a feed that cannot be read (other than missing) is AppError Io and nothing is written;
// removal rows and audit rows are written before the feed changes, and a failure to write them
// leaves the feed untouched.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "memory/distill_lock.hpp"
#include "types/memory_item.hpp"

namespace zorv::memory {

// Log target of the memory engine's lines.
inline constexpr std::string_view kMemoryLogTarget = "zorv_lib::memory";

inline constexpr std::string_view kMemoryFeedFile = "memory.jsonl";
inline constexpr std::string_view kRemovedMemoriesFile = "memory-removed.jsonl";

// Appends keep the feed under this size; past it the feed is first trimmed to its newest items
// within kFeedTrimBytes (the rest logged as removed with kFeedCapReason).
inline constexpr std::uint64_t kFeedCapBytes = 5'242'880;
inline constexpr std::uint64_t kFeedTrimBytes = 4'194'304;
inline constexpr std::size_t kFeedBackups = 3;
inline constexpr std::string_view kFeedCapReason = "feed-cap";
inline constexpr std::uint64_t kRemovedLogCapBytes = 2'097'152;
inline constexpr std::size_t kRemovedLogBackups = 3;
// Characters of an unparseable line kept in its audit row.
inline constexpr std::size_t kUnparseableLineChars = 4096;
// Characters of one item's text where items are made (stored rows are rewritten as they are).
inline constexpr std::size_t kMemoryTextChars = 16'000;

// One row of the removal log.
struct RemovedMemory {
  std::string client_id;
  std::string removed_at;  // RFC 3339, UTC; one value for every row of one call
  std::string reason;
  types::MemoryItem item;
  bool operator==(const RemovedMemory&) const = default;
};

using KnownIds = std::unordered_set<std::string>;

// What the caller of an append or a rewrite holds.
struct FeedLockState {
  // Rewrites: the ids the caller has seen (its read, its appends, its earlier writes). An
  // on-disk item whose id is not among them was appended by another writer and survives.
  const KnownIds* known_ids = nullptr;
  // Empty: the caller holds the distillation lock through a MemoryFeed. Otherwise why the
  // rewrite is safe without it (logged at debug level).
  std::string_view unlocked_reason;
  // The caller holds the entity's disk barrier already (the brain-sync apply, the cap trim);
  // the write does not take it again.
  bool barrier_held = false;

  static FeedLockState held(const KnownIds& known) { return {&known, {}, false}; }
  static FeedLockState not_held(const KnownIds& known, std::string_view why) {
    return {&known, why, false};
  }
  // For appends, which need no known ids.
  static FeedLockState append() { return {}; }
  FeedLockState with_barrier_held() const {
    FeedLockState s = *this;
    s.barrier_held = true;
    return s;
  }
};

// root / "clients" / id / "memory.jsonl". No check, creates nothing.
std::filesystem::path memory_feed_path_in(const std::filesystem::path& root,
                                          std::string_view entity_id);
// root / "clients" / id / "memory-removed.jsonl". No check, creates nothing.
std::filesystem::path removed_memories_path_in(const std::filesystem::path& root,
                                               std::string_view entity_id);

// ---------------------------------------------------------------------------------------------
// Reading (no lock)

// The file's whole text. A file that is not there is read once more at once (a rotation renames
// the feed away and puts the next one in place); still missing, it is the empty text. Any other
// failure, invalid UTF-8 included, is AppError Io.
[[nodiscard]] std::expected<std::string, AppError> read_feed_with_retry(
    const std::filesystem::path& path);

// The non-blank lines of a JSON-lines text: split at "\n", one "\r" before it dropped, a last
// line without "\n" counted, lines of white space only skipped. Calls `line` for each.
void for_each_jsonl_line(std::string_view text, const std::function<void(std::string_view)>& line);

// The rows of a JSON-lines text that read as `Row`, in order; other lines are skipped silently.
template <class Row>
std::vector<Row> parse_jsonl(std::string_view text) {
  std::vector<Row> rows;
  for_each_jsonl_line(text, [&](std::string_view line) {
    if (auto row = json::from_text<Row>(line)) rows.push_back(std::move(*row));
  });
  return rows;
}

// The file's text, or the empty text for any failure (missing, unreadable, invalid UTF-8).
std::string read_jsonl_text(const std::filesystem::path& path);

// The rows of a JSON-lines file, never an error: any read failure gives no rows.
template <class Row>
std::vector<Row> read_jsonl(const std::filesystem::path& path) {
  return parse_jsonl<Row>(read_jsonl_text(path));
}

// The tolerant feed reader with the not-found retry: a missing file is the empty feed.
[[nodiscard]] std::expected<std::vector<types::MemoryItem>, AppError> read_memory_feed_at(
    const std::filesystem::path& path);
// read_memory_feed_at in the entity's folder (client_dir: its errors are answered).
[[nodiscard]] std::expected<std::vector<types::MemoryItem>, AppError> read_memory_feed(
    std::string_view entity_id);

// The non-blank lines of a feed text that do not read as a MemoryItem, each cut to its first
// kUnparseableLineChars characters.
std::vector<std::string> unparseable_feed_lines(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Texts of new items

// Client 400 "Memory text is longer than 16000 characters." for a text the user typed that is
// longer than kMemoryTextChars characters.
[[nodiscard]] std::expected<void, AppError> check_typed_memory_text(std::string_view text);
// A text the system built, cut to kMemoryTextChars characters (never inside a character).
std::string cut_memory_text(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Appending

// Appends one item under the disk barrier (unless `lock.barrier_held`). An append that would
// take the feed past kFeedCapBytes first rewrites the feed to its newest items within
// kFeedTrimBytes, logging the others as removed ("feed-cap"); the file store's own rotation
// stays only as the last guard. Errors: the id check, client_dir, Json, Io.
[[nodiscard]] std::expected<void, AppError> append_memory_item_silent(
    std::string_view entity_id, const types::MemoryItem& item,
    FeedLockState lock = FeedLockState::append());
// The same under `root`. With `lock.barrier_held` the caller holds the lock that guards this
// root's feed (feed_disk_lock at the live root).
[[nodiscard]] std::expected<void, AppError> append_memory_item_silent_in(
    const std::filesystem::path& root, std::string_view entity_id, const types::MemoryItem& item,
    FeedLockState lock = FeedLockState::append());
// append_memory_item_silent of each item in turn, under one hold of the disk barrier and in as
// few appends as the cap allows: the rows before one that would take the feed past
// kFeedCapBytes go in one append, that one as append_memory_item_silent writes it (the trim
// first), and so on; the feed ends as the appends one by one would leave it. `written` counts the
// items on disk, in order: all of them, or those before `error`.
struct AppendedItems {
  std::size_t written = 0;
  std::optional<AppError> error;
};
[[nodiscard]] AppendedItems append_memory_items_silent(std::string_view entity_id,
                                                       std::span<const types::MemoryItem> items);
// The silent append, then (only after it succeeded, with no lock held) BrainOps::op_memory_add.
[[nodiscard]] std::expected<void, AppError> append_memory_item(std::string_view entity_id,
                                                               const types::MemoryItem& item);

// ---------------------------------------------------------------------------------------------
// Rewriting

// Replaces the feed with `items` followed by the on-disk items whose ids are neither known to
// the caller nor among `items` (appended meanwhile, in file order, once per id). An item of
// `items` whose id the caller knows but the file no longer holds was removed by another writer
// since the caller saw it, and is left out rather than brought back. Under the
// barrier: re-reads the feed, logs every on-disk item that leaves it with `reason` and every
// unparseable line as a "feed_parse_failure" audit row (once per line and process run), then
// saves with save_with_backup. Answers the list written. Errors: the id check, client_dir, the
// re-read, the removal log, the audit row (the feed untouched for all of these), Json, the save.
[[nodiscard]] std::expected<std::vector<types::MemoryItem>, AppError> write_memory_feed(
    std::string_view entity_id, const std::vector<types::MemoryItem>& items, FeedLockState lock,
    std::string_view reason);

// The feed without the items whose source_chat_id equals `source` (exactly), rewritten without
// the distillation lock (reason "outcome-flip"). Queues no brain-sync operation.
[[nodiscard]] std::expected<void, AppError> rewrite_feed_without_source(std::string_view entity_id,
                                                                        std::string_view source);

// The rows of `source` dropped and `row` (when given) appended, read and written under one hold
// of the disk barrier, so that no writer can land between them. Queues no brain-sync operation.
[[nodiscard]] std::expected<void, AppError> replace_source_row(
    std::string_view entity_id, std::string_view source,
    const std::optional<types::MemoryItem>& row, std::string_view reason);

// Appends one RemovedMemory row per item to root/clients/<id>/memory-removed.jsonl (2 MiB cap,
// 3 backups), all stamped now, in runs of up to 64 KiB of whole rows, each run flushed before
// the next. No items: nothing written. The first failure is answered; runs appended before it
// stay. The id must have passed the path-segment check.
[[nodiscard]] std::expected<void, AppError> record_removed_memories_in(
    const std::filesystem::path& root, std::string_view entity_id,
    const std::vector<types::MemoryItem>& items, std::string_view reason);

// ---------------------------------------------------------------------------------------------
// The edit handle

// Exclusive, movable handle of one entity's feed while its distillation lock is held (released
// when the handle goes). `known_ids` only grows; the state changes only after a successful
// write. One thread at a time.
class MemoryFeed {
 public:
  MemoryFeed(MemoryFeed&&) noexcept = default;
  MemoryFeed& operator=(MemoryFeed&&) noexcept = default;
  MemoryFeed(const MemoryFeed&) = delete;
  MemoryFeed& operator=(const MemoryFeed&) = delete;

  const std::string& client_id() const { return client_id_; }
  const std::vector<types::MemoryItem>& items() const { return items_; }
  const KnownIds& known_ids() const { return known_ids_; }

  // append_memory_item_silent; on success the item joins items and known_ids (no duplicate check).
  [[nodiscard]] std::expected<void, AppError> append_item_silent(const types::MemoryItem& item);
  // write_memory_feed with the held lock state; the written list becomes items.
  [[nodiscard]] std::expected<void, AppError> rewrite(const std::vector<types::MemoryItem>& items,
                                                      std::string_view reason);
  // Drops the items with this id; 0 and nothing written when none has it.
  [[nodiscard]] std::expected<std::uint32_t, AppError> remove_item_silent(std::string_view id,
                                                                          std::string_view reason);
  // remove_item_silent between admit_memory_removals and finish_memory_removals (BrainOps). A
  // failed rewrite withdraws the admitted removal and answers the rewrite's error.
  [[nodiscard]] std::expected<std::uint32_t, AppError> remove_item(std::string_view id,
                                                                   std::string_view reason);
  // Drops the items with these ids and appends the new items whose ids are not present yet;
  // (removed, added), and nothing written when both are 0.
  [[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, AppError>
  replace_items_silent(const std::vector<std::string>& remove_ids,
                       const std::vector<types::MemoryItem>& new_items, std::string_view reason);

 private:
  friend std::expected<MemoryFeed, AppError> take_feed(std::string_view, DistillHolder);
  MemoryFeed(std::string client_id, std::vector<types::MemoryItem> items, DistillHolder guard);

  std::string client_id_;
  std::vector<types::MemoryItem> items_;
  DistillHolder learning_guard_;
  KnownIds known_ids_;
};

// Waits for the entity's distillation lock (DistillLock::acquire; a pool task is declared long-
// running first), then reads the feed. Errors: the id check, the read (the lock released).
[[nodiscard]] std::expected<MemoryFeed, AppError> lock_memory_feed(std::string_view entity_id);
// The same wait, given up when `stop` ends: AppError Cancelled "Learning stopped.".
[[nodiscard]] std::expected<MemoryFeed, AppError> lock_memory_feed_until(
    std::string_view entity_id, const CancelToken& stop);

// ---------------------------------------------------------------------------------------------
// The embedding index

// Keeps the entity's embedding index to the feed's ids. A feed that cannot be read: nothing
// (the index is never pruned to an empty list). A failed sync is logged as a warning. Never
// fails; no lock.
void sync_vector_index(std::string_view entity_id);

}  // namespace zorv::memory

template <> struct zorv::json::Describe<zorv::memory::RemovedMemory> {
  using T = zorv::memory::RemovedMemory;
  static constexpr std::string_view name = "RemovedMemory";
  static constexpr auto fields = ::zorv::json::field_table(
      field("client_id", &T::client_id), field("removed_at", &T::removed_at),
      field("reason", &T::reason), field("item", &T::item));
};
