/*
 * Holds one process-wide reader function behind a mutex, so installing, testing and loading work
 * on the same slot from whichever thread calls.
 */
#include "chat/general_history.hpp"

#include <mutex>
#include <utility>

namespace zorv::chat {

namespace {

struct GeneralHistorySlot {
  std::mutex mu;
  GeneralHistoryReader reader;
};

GeneralHistorySlot& general_history_slot() {
  static GeneralHistorySlot slot;
  return slot;
}

}  // namespace

GeneralHistoryReader set_general_history_reader(GeneralHistoryReader reader) {
  auto& slot = general_history_slot();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.reader, std::move(reader));
}

bool general_history_reader_installed() {
  auto& slot = general_history_slot();
  std::lock_guard lock(slot.mu);
  return static_cast<bool>(slot.reader);
}

std::optional<std::expected<std::vector<Message>, AppError>> load_general_history(
    std::string_view context_id) {
  // The reader is copied under the lock but called after its release, so a slow read does not hold
  // up the slot and the reader may use the slot itself without deadlock.
  GeneralHistoryReader reader;
  {
    auto& slot = general_history_slot();
    std::lock_guard lock(slot.mu);
    reader = slot.reader;
  }
  if (!reader) return std::nullopt;
  return reader(context_id);
}

}  // namespace zorv::chat
