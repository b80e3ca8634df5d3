/*
 * Passes one answer from a finishing call to a waiting thread through a slot that both sides own
 * by shared pointer. The constructor files the slot in a process-wide table, a finishing call
 * takes it out under the table's lock, fills it under the slot's own lock and wakes the waiter.
 * The code here never holds the two locks together, so they need no order between them.
 */
#include "agent_gen/looks_pending.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/text.hpp"

namespace zorv::agent_gen {

struct LooksAnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<LooksGenerationAnswer> answer;
  // Covers a finish that has taken the slot out of the table just before the waiter is destroyed.
  bool waiter_gone = false;
};

namespace {

struct PendingLooksTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<LooksAnswerSlot>, std::less<>> slots;
};

PendingLooksTable& pending_looks() {
  static PendingLooksTable table;
  return table;
}

}  // namespace

PendingLooksGeneration::PendingLooksGeneration(std::string request_id)
    : request_id_(std::move(request_id)), slot_(std::make_shared<LooksAnswerSlot>()) {
  auto& t = pending_looks();
  const std::lock_guard lock(t.mutex);
  // A repeated id takes over the entry, and a later finish reaches the newer slot.
  t.slots.insert_or_assign(request_id_, slot_);
}

PendingLooksGeneration::~PendingLooksGeneration() {
  if (!slot_) return;  // moved from
  {
    auto& t = pending_looks();
    const std::lock_guard lock(t.mutex);
    // Comparing the slot as well as the id spares a newer generation registered under the same id.
    if (const auto it = t.slots.find(request_id_); it != t.slots.end() && it->second == slot_) {
      t.slots.erase(it);
    }
  }
  const std::lock_guard lock(slot_->mutex);
  slot_->waiter_gone = true;
}

std::optional<LooksGenerationAnswer> PendingLooksGeneration::wait(const CancelToken& cancel) {
  LooksAnswerSlot& slot = *slot_;
  // Registered before this thread locks the slot, because the callback takes the same mutex.
  // Without that lock a cancel could notify between the waiter's test and its sleep, and the
  // wake-up would be lost.
  const CancelRegistration wake = cancel.on_cancel([&slot] {
    const std::lock_guard lock(slot.mutex);
    slot.cv.notify_all();
  });
  std::unique_lock lock(slot.mutex);
  slot.cv.wait(lock, [&] { return slot.answer.has_value() || cancel.is_cancelled(); });
  // An answer already stored is returned even if the token was cancelled too.
  return slot.answer;
}

bool agent_looks_generate_finish(std::string_view request_id, std::vector<std::string> saved,
                                 const std::optional<std::string>& error,
                                 const std::optional<std::string>& engine) {
  std::shared_ptr<LooksAnswerSlot> slot;
  {
    auto& t = pending_looks();
    const std::lock_guard lock(t.mutex);
    const auto it = t.slots.find(request_id);
    if (it == t.slots.end()) return false;
    slot = std::move(it->second);
    // Taking the entry out makes a second finish for this registration return false.
    t.slots.erase(it);
  }
  LooksGenerationAnswer answer =
      error && !text::trim(*error).empty()
          ? LooksGenerationAnswer(std::unexpected(*error))
          : LooksGenerationAnswer(LooksGenerationOutcome{
                std::move(saved), engine ? *engine : std::string(kDefaultLooksEngine)});
  const std::lock_guard lock(slot->mutex);
  if (slot->waiter_gone) return false;
  slot->answer = std::move(answer);
  slot->cv.notify_all();
  return true;
}

}  // namespace zorv::agent_gen
