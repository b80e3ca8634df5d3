/*
 * Adds learned memory items to an entity's feed while skipping texts already there, and keeps the
 * replaceable absorption hook behind a mutex. absorb_items_standin opens the account write, checks
 * the folder and then calls append_new_memory_items, whose AppError exceptions it turns into
 * returned errors.
 */
#include "memory/absorption.hpp"

#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core/text.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "store/account_boundary.hpp"

namespace zorv::memory {

namespace {

std::mutex& absorption_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

AbsorptionHook& absorption_hook_slot() {
  static AbsorptionHook hook;
  return hook;
}

}  // namespace

void set_absorption_hook(AbsorptionHook hook) {
  std::lock_guard lock(absorption_hook_mutex());
  absorption_hook_slot() = std::move(hook);
}

AbsorptionHook absorption_hook() {
  std::lock_guard lock(absorption_hook_mutex());
  // A copy leaves the lock, so the hook can run without it, and a later replacement does not
  // change a copy already handed out.
  return absorption_hook_slot();
}

std::size_t append_new_memory_items(std::string_view entity_id,
                                    const std::vector<types::MemoryItem>& items) {
  if (items.empty()) return 0;
  auto feed = read_memory_feed(entity_id);
  if (!feed) throw std::move(feed.error());
  std::unordered_set<std::string> texts;
  texts.reserve(feed->size() + items.size());
  for (const types::MemoryItem& m : *feed) texts.emplace(text::trim(m.text));
  std::size_t added = 0;
  for (const types::MemoryItem& item : items) {
    types::MemoryItem kept = item;
    // The model wrote the text: it is cut, never refused.
    kept.text = cut_memory_text(item.text);
    // Comparing after the cut means two long items that differ only beyond it count as one. The
    // set grows as items are accepted: "a" followed by " a " appends just the first.
    if (!texts.emplace(text::trim(kept.text)).second) continue;
    if (auto appended = append_memory_item_silent(entity_id, kept); !appended)
      throw std::move(appended.error());
    ++added;
  }
  return added;
}

std::expected<void, AppError> absorb_items_standin(std::string_view entity_id,
                                                   const std::vector<types::MemoryItem>& items,
                                                   std::uint64_t generation) {
  try {
    // Comes before the empty test, so a refused generation is reported even when there are no
    // items; write stays in scope to cover the appends.
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    if (items.empty()) return {};
    auto dir = client_dir(entity_id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::error_code ec;
    // With an error_code, is_directory does not throw; a failed check reads as false and ends in
    // the 404.
    if (!std::filesystem::is_directory(*dir, ec))
      return std::unexpected(AppError::client(404, "Memory of " + std::string(entity_id) + " not found"));
    (void)append_new_memory_items(entity_id, items);
    return {};
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

}  // namespace zorv::memory
