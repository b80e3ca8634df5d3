#include "media_sync/services.hpp"

#include <mutex>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"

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
  auto kept = [](std::string_view store) {
    // The captured view stays valid because both calls below pass string literals.
    return [store](const std::filesystem::path&, std::string_view name, std::string_view,
                   std::string_view) -> std::expected<void, AppError> {
      log::logger("media_sync")->debug("media_sync: {} not delivered to the {} store (not installed); kept in the cache",
                                       name, store);
      return {};
    };
  };
  if (!s.deliver_brain_doc_from_cache_already_locked) {
    s.deliver_brain_doc_from_cache_already_locked = kept("brain");
  }
  if (!s.deliver_shared_blob_from_cache) s.deliver_shared_blob_from_cache = kept("explore");
  // The job is destroyed without having run, and false tells the caller so.
  if (!s.spawn) s.spawn = [](std::move_only_function<void()>) { return false; };
  return s;
}

struct Slot {
  std::mutex mu;
  Services services = with_stand_ins({});
};

// Built on first use, so it does not depend on the order of static initialisation.
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

Services install_services(Services s) {
  Slot& sl = slot();
  std::lock_guard lk(sl.mu);
  return std::exchange(sl.services, with_stand_ins(std::move(s)));
}

Services services() {
  Slot& sl = slot();
  std::lock_guard lk(sl.mu);
  return sl.services;
}

}  // namespace zorv::media_sync
