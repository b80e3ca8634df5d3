/*
 * Keeps one process-wide Slots value behind a mutex; set_slots swaps in a new one and returns the
 * old, slots hands out a copy.
 */
#include "sync_engine/slots.hpp"

#include <mutex>
#include <utility>

namespace zorv::sync_engine {
namespace {

struct Installed {
  std::mutex mu;
  Slots slots;
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

Slots set_slots(Slots slots) {
  std::lock_guard lock(installed().mu);
  return std::exchange(installed().slots, std::move(slots));
}

Slots slots() {
  std::lock_guard lock(installed().mu);
  return installed().slots;
}

}  // namespace zorv::sync_engine
