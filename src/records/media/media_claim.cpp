/*
 * Forwards each claimed context id to two process-wide callbacks, first an observer and then a
 * claimer. Both live in function-local statics behind one mutex, and the setters swap a new
 * callback in and hand the old one back.
 */
#include "media/media_claim.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/log.hpp"

namespace zorv::media_claim {

namespace {

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}

Observer& observer_slot() {
  static Observer o;
  return o;
}

Claimer& claimer_slot() {
  static Claimer c;
  return c;
}

}  // namespace

std::size_t claim_referenced_from_cache(std::string_view context_id) noexcept {
  try {
    log::logger("zorv_lib::media_sync")->debug("claim from cache recorded for {}", context_id);
    Observer observer;
    Claimer claimer;
    {
      // Copies are taken under the lock and run after it is released, so a callback may call a
      // setter without deadlocking on this non-recursive mutex.
      std::lock_guard lock(observer_mutex());
      observer = observer_slot();
      claimer = claimer_slot();
    }
    if (observer) observer(context_id);
    return claimer ? claimer(context_id) : 0;
  } catch (const std::exception&) {
    // A claim is best effort: nothing the caller does depends on it.
    return 0;
  }
}

Claimer set_claimer(Claimer claimer) {
  std::lock_guard lock(observer_mutex());
  return std::exchange(claimer_slot(), std::move(claimer));
}

Observer set_observer(Observer observer) {
  std::lock_guard lock(observer_mutex());
  return std::exchange(observer_slot(), std::move(observer));
}

}  // namespace zorv::media_claim
