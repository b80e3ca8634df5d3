#include "agent_gen/looks_pending.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace zorv::agent_gen {

struct LooksAnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<LooksGenerationAnswer> answer;
  bool waiter_gone = false;
  // The running wait's wake-up source, while a wait runs: the finish ends it to wake the wait.
  CancelSource* wake = nullptr;
};

namespace {

// Lock order: the table's mutex is never held while a slot's is taken, nor the other way round.
struct PendingLooksTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<LooksAnswerSlot>, std::less<>> slots;
};

PendingLooksTable& pending_looks() {
  static PendingLooksTable table;
  return table;
}

// Takes the request's entry out of the table when it is still `slot`'s; true when it was.
bool take_entry(std::string_view request_id, const std::shared_ptr<LooksAnswerSlot>& slot) {
  auto& t = pending_looks();
  const std::lock_guard lock(t.mutex);
  const auto it = t.slots.find(request_id);
  if (it == t.slots.end() || it->second != slot) return false;
  t.slots.erase(it);
  return true;
}

}  // namespace

PendingLooksGeneration::PendingLooksGeneration(std::string request_id)
    : request_id_(std::move(request_id)),
      registered_at_(clock().now_mono()),
      slot_(std::make_shared<LooksAnswerSlot>()) {}

std::expected<PendingLooksGeneration, AppError> PendingLooksGeneration::register_request(
    std::string request_id) {
  PendingLooksGeneration pending(std::move(request_id));
  auto& t = pending_looks();
  const std::lock_guard lock(t.mutex);
  if (!t.slots.try_emplace(pending.request_id_, pending.slot_).second) {
    // Not this generation's entry: its destructor must leave the waiting one alone.
    pending.slot_.reset();
    return std::unexpected(AppError::client(400, std::string(kLooksRequestInFlight)));
  }
  return pending;
}

PendingLooksGeneration::~PendingLooksGeneration() {
  if (!slot_) return;  // moved from, or never registered
  take_entry(request_id_, slot_);
  const std::lock_guard lock(slot_->mutex);
  slot_->waiter_gone = true;
}

std::optional<LooksGenerationAnswer> PendingLooksGeneration::wait(const CancelToken& until) {
  LooksAnswerSlot& slot = *slot_;
  {
    CancelSource wake(until);
    bool answered = false;
    {
      const std::lock_guard lock(slot.mutex);
      answered = slot.answer.has_value();
      if (!answered) slot.wake = &wake;
    }
    if (!answered) {
      (void)wake.token().wait();
      const std::lock_guard lock(slot.mutex);
      slot.wake = nullptr;
    }
  }
  if (take_entry(request_id_, slot_)) {
    const std::lock_guard lock(slot.mutex);
    slot.waiter_gone = true;
    return std::nullopt;
  }
  // The finish took the entry first: its answer is on its way (it sends right after), and it
  // wins even when `until` ended meanwhile.
  std::unique_lock lock(slot.mutex);
  slot.cv.wait(lock, [&] { return slot.answer.has_value(); });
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
  if (slot->wake) slot->wake->cancel();
  slot->cv.notify_all();
  return true;
}

std::size_t pending_looks_count() {
  auto& t = pending_looks();
  const std::lock_guard lock(t.mutex);
  return t.slots.size();
}

}  // namespace zorv::agent_gen
