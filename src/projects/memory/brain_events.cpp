/*
 * Keeps one process-wide event emitter behind a mutex, for writers to send through and start-up to
 * replace. Sending copies the emitter under the lock and calls the copy after releasing it, so an
 * emitter may call back into these functions without deadlocking.
 */
#include "memory/brain_events.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "memory/feed.hpp"

namespace zorv::memory {

namespace {

struct BrainEventSlot {
  std::mutex mu;
  BrainEventEmitter emit;
};

BrainEventSlot& brain_event_slot() {
  static BrainEventSlot slot;
  return slot;
}

}  // namespace

BrainEventEmitter set_brain_event_emitter(BrainEventEmitter emitter) {
  std::lock_guard lock(brain_event_slot().mu);
  // The old emitter may still be running in another thread's copy after this returns.
  return std::exchange(brain_event_slot().emit, std::move(emitter));
}

bool brain_event_emitter_installed() {
  std::lock_guard lock(brain_event_slot().mu);
  return static_cast<bool>(brain_event_slot().emit);
}

bool emit_brain_event(std::string_view event, const nlohmann::json& payload) noexcept {
  BrainEventEmitter emit;
  {
    std::lock_guard lock(brain_event_slot().mu);
    emit = brain_event_slot().emit;
  }
  if (!emit) return false;
  try {
    return emit(event, payload);
  } catch (const std::exception& e) {
    log::logger(kMemoryLogTarget)->debug("event {} not emitted: {}", event, e.what());
    return false;
  }
}

}  // namespace zorv::memory
