/*
 * Keeps one process-wide set of callbacks behind a mutex and runs the upload drain among them for
 * a sync pass. The lock covers only the copy or the exchange, so a callback runs without it and
 * may itself call slots() or set_slots().
 */
#include "sync_engine/slots.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "store/account_boundary.hpp"
#include "sync_engine/internal/errors.hpp"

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

bool drain_media_uploads(const sync::SyncConfig& config, std::string_view workspace_id) {
  const MediaUploadDrain drain = slots().drain_media_uploads;
  if (!drain) return true;
  try {
    bool pending = false;
    {
      // A refused write is thrown here and ends in the catch below, so it answers false. The write
      // closes with this block, before the drain itself starts.
      auto write = internal::value_or_throw(account_boundary::begin_write(config.account_generation));
      pending = drain.has_pending_uploads(workspace_id);
    }
    if (pending) (void)internal::value_or_throw(drain.drain_pending_uploads(config, workspace_id));
    return true;
  } catch (const std::exception& e) {
    log::logger("zorv_lib::sync")->debug("media upload drain {} failed: {}", workspace_id, e.what());
    return false;
  }
}

}  // namespace zorv::sync_engine
