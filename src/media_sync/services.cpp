/*
 * Keeps one process-wide set of callbacks for media sync, replaced and read under a mutex. Empty
 * callbacks are filled in before a set is stored, so users can call the filled ones without
 * testing for null.
 */
#include "media_sync/services.hpp"

#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace zorv::media_sync {

namespace {

Services with_stand_ins(Services s) {
  if (!s.config) s.config = [] { return std::optional<SyncConfig>(); };
  if (!s.emit_app) s.emit_app = [](std::string_view, const nlohmann::json&) {};
  if (!s.validate_queued_doc_add) {
    s.validate_queued_doc_add = [](std::string_view, const nlohmann::json&) {
      throw AppError::config(std::string(kBrainDocUnavailable));
    };
  }
  if (!s.complete_queued_doc_add) {
    s.complete_queued_doc_add = [](std::string_view, std::string_view, const nlohmann::json&,
                                   std::string_view, std::string_view) {
      throw AppError::config(std::string(kBrainDocUnavailable));
    };
  }
  // Answers false and destroys the task without running it.
  if (!s.spawn) s.spawn = [](std::move_only_function<void()>) { return false; };
  return s;
}

struct Slot {
  std::mutex mu;
  Services services = with_stand_ins({});
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

Services install_services(Services s) {
  Slot& sl = slot();
  std::lock_guard lk(sl.mu);
  // The previous set comes back, so a caller can restore it later by installing it again.
  return std::exchange(sl.services, with_stand_ins(std::move(s)));
}

Services services() {
  Slot& sl = slot();
  std::lock_guard lk(sl.mu);
  // Copied under the lock, so callbacks run after it is released and may themselves call
  // services().
  return sl.services;
}

}  // namespace zorv::media_sync
