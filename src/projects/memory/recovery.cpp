#include "memory/recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "memory/brain_ops.hpp"
#include "memory/entity_files.hpp"
#include "memory/reconcile.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;
using types::MemoryItem;

namespace {

struct KindText {
  std::string_view kind;
  std::string_view text;
  bool operator==(const KindText&) const = default;
};

struct KindTextHash {
  std::size_t operator()(const KindText& k) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(k.kind);
    return a ^ (std::hash<std::string_view>{}(k.text) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The (kind, text) pairs of items held elsewhere; the views point into those items.
using KindTexts = std::unordered_set<KindText, KindTextHash>;

// What the live feed holds: its ids and its (kind, text) pairs.
class LiveFeed {
 public:
  explicit LiveFeed(const std::vector<MemoryItem>& items) {
    ids_.reserve(items.size());
    pairs_.reserve(items.size());
    for (const MemoryItem& item : items) {
      ids_.insert(item.id);
      pairs_.insert({item.kind, item.text});
    }
  }
  bool holds(const MemoryItem& item) const {
    return ids_.contains(item.id) || holds_text(pairs_, item.kind, item.text);
  }
  // Also the text as a restore puts it back: a text over the item cap returns cut.
  static bool holds_text(const KindTexts& pairs, std::string_view kind, std::string_view text) {
    if (pairs.contains({kind, text})) return true;
    if (text.size() <= kMemoryTextChars) return false;
    const std::string cut = cut_memory_text(text);
    return cut.size() != text.size() && pairs.contains({kind, cut});
  }

 private:
  std::unordered_set<std::string_view> ids_;
  KindTexts pairs_;
};

// The file's modification time as RFC 3339 text; empty when it cannot be read.
std::string modified_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const SystemTime at{std::chrono::seconds(st.st_mtim.tv_sec) +
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return timefmt::rfc3339(at);
}

bool newer(const RemovedMemory& a, const RemovedMemory& b) { return a.removed_at > b.removed_at; }

}  // namespace

std::expected<std::vector<RemovedMemory>, AppError> recoverable_memories(std::string_view entity_id) {
  std::vector<MemoryItem> live_items;
  if (auto feed = read_memory_feed(entity_id)) live_items = std::move(*feed);
  const LiveFeed live(live_items);
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));

  std::vector<RemovedMemory> logged;
  const auto take_log = [&](const fs::path& path) {
    for (RemovedMemory& row : read_jsonl<RemovedMemory>(path))
      if (!live.holds(row.item)) logged.push_back(std::move(row));
  };
  const fs::path log = *dir / kRemovedMemoriesFile;
  take_log(log);
  for (const fs::path& backup : fsutil::newest_backups(log)) take_log(backup);

  std::vector<RemovedMemory> backed_up;
  for (const fs::path& backup : fsutil::newest_backups(*dir / kMemoryFeedFile)) {
    const std::string at = modified_at(backup);
    for (MemoryItem& item : read_jsonl<MemoryItem>(backup)) {
      if (live.holds(item)) continue;
      backed_up.push_back(
          RemovedMemory{std::string(entity_id), at, std::string(kBackupReason), std::move(item)});
    }
  }

  // Rows are sorted and filtered as pointers (a row holds eight strings); only the rows
  // answered are moved out.
  const auto sorted = [](std::vector<RemovedMemory>& rows) {
    std::vector<RemovedMemory*> order;
    order.reserve(rows.size());
    for (RemovedMemory& row : rows) order.push_back(&row);
    std::stable_sort(order.begin(), order.end(),
                     [](const RemovedMemory* a, const RemovedMemory* b) { return newer(*a, *b); });
    return order;
  };
  std::vector<RemovedMemory*> from_log = sorted(logged);
  std::vector<RemovedMemory*> from_backups = sorted(backed_up);
  // The first row per id, logged rows before backup rows.
  std::unordered_set<std::string_view> seen;
  seen.reserve(logged.size() + backed_up.size());
  const auto first_per_id = [&](std::vector<RemovedMemory*>& order) {
    std::erase_if(order, [&](const RemovedMemory* row) { return !seen.insert(row->item.id).second; });
  };
  first_per_id(from_log);
  first_per_id(from_backups);
  // Both lists are sorted already: a stable merge is the stable sort of their concatenation.
  std::vector<RemovedMemory> rows;
  rows.reserve(std::min(from_log.size() + from_backups.size(), kRecoverableRows));
  auto a = from_log.begin();
  auto b = from_backups.begin();
  while (rows.size() < kRecoverableRows && (a != from_log.end() || b != from_backups.end())) {
    if (b == from_backups.end() || (a != from_log.end() && !newer(**b, **a))) {
      rows.push_back(std::move(**a++));
    } else {
      rows.push_back(std::move(**b++));
    }
  }
  return rows;
}

std::expected<std::vector<MemoryItem>, AppError> restore_memories(
    std::string_view entity_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<MemoryItem>{};
  const std::uint64_t generation = account_boundary::generation();
  auto recoverable = recoverable_memories(entity_id);
  if (!recoverable) return std::unexpected(std::move(recoverable.error()));
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::vector<MemoryItem> candidates;
  for (RemovedMemory& row : *recoverable)
    if (wanted.contains(row.item.id)) candidates.push_back(std::move(row.item));
  if (candidates.empty()) return std::vector<MemoryItem>{};

  std::vector<MemoryItem> restored;
  {
    auto feed = lock_memory_feed(entity_id);
    if (!feed) return std::unexpected(std::move(feed.error()));
    // The views point into `candidates` and a copy of the feed as locked: the handle's own list
    // grows with every append.
    const std::vector<MemoryItem> locked = feed->items();
    KindTexts live;
    live.reserve(locked.size() + candidates.size());
    for (const MemoryItem& item : locked) live.insert({item.kind, item.text});
    std::deque<std::string> cut_texts;  // stable homes for the views of cut texts
    const std::shared_ptr<BrainOps> ops = brain_ops();
    for (const MemoryItem& candidate : candidates) {
      if (LiveFeed::holds_text(live, candidate.kind, candidate.text)) continue;
      MemoryItem item = candidate;
      item.id = ids::uuid_v4();
      // A row the system rebuilds is held to the cap of new items.
      item.text = cut_memory_text(item.text);
      const BrainChange change{.kind = "memory_add", .item = item};
      auto prepared = ops->prepare_change(entity_id, change);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      if (auto appended = feed->append_item_silent(item); !appended) {
        prepared->withdraw();
        return std::unexpected(std::move(appended.error()));
      }
      ops->publish_change(entity_id, change, std::move(*prepared));
      ops->spawn_reembed(entity_id, item, generation);
      live.insert({candidate.kind, candidate.text});
      if (item.text.size() != candidate.text.size())
        live.insert({candidate.kind, cut_texts.emplace_back(item.text)});
      restored.push_back(std::move(item));
    }
  }
  if (restored.empty()) return restored;
  const std::shared_ptr<spdlog::logger> log = log::logger(kRecoveryLogTarget);
  if (auto reconciled = reconcile_profile(entity_id, restored); !reconciled) {
    log->warn("restore_memories({}): profile reconcile failed: {}", entity_id,
              reconciled.error().message());
  }
  log->info("restore_memories({}): put {} memories back", entity_id, restored.size());
  return restored;
}

}  // namespace zorv::memory
