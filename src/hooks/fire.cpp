/*
 * Keeps one process-wide callback for hook events and calls it on the firing thread. fire_for adds
 * the account check and the context's payload, then hands over to fire_inner, which makes the
 * call.
 */
#include "hooks/fire.hpp"

#include <exception>
#include <optional>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "store/account_boundary.hpp"

#include <spdlog/spdlog.h>

namespace zorv::hooks {

namespace {

std::mutex g_firer_mutex;
std::shared_ptr<const HookFirer> g_firer;

std::shared_ptr<const HookFirer> current_firer() {
  std::lock_guard lock(g_firer_mutex);
  return g_firer;
}

}  // namespace

const char* event_name(HookEvent event) {
  switch (event) {
    case HookEvent::TurnStarted: return "turn.started";
    case HookEvent::TurnCompleted: return "turn.completed";
    case HookEvent::TurnFailed: return "turn.failed";
    case HookEvent::ToolBefore: return "tool.before";
    case HookEvent::ToolAfter: return "tool.after";
    case HookEvent::SessionCompacted: return "session.compacted";
    case HookEvent::TurnRetried: return "turn.retried";
    case HookEvent::TurnSecurityScreen: return "turn.security_screen";
    case HookEvent::Unknown: return "unknown";
  }
  return "unknown";
}

HookFirer set_hook_firer(HookFirer firer) {
  // An empty function becomes a null pointer, which fire_inner takes as nothing to run.
  auto next = firer ? std::make_shared<const HookFirer>(std::move(firer)) : nullptr;
  std::lock_guard lock(g_firer_mutex);
  HookFirer previous = g_firer ? *g_firer : HookFirer();
  g_firer = std::move(next);
  return previous;
}

void fire_for(const TurnHookContext& context, HookEvent event, const nlohmann::json& data) {
  // Declared outside the block so that the account write stays open until fire_inner has returned.
  std::optional<account_boundary::AccountWrite> write;
  if (context.account_generation) {
    auto opened = account_boundary::begin_write(*context.account_generation);
    if (!opened) return;
    write.emplace(std::move(*opened));
  }
  fire_inner(&context, event, context.payload(data));
}

void fire_inner(const TurnHookContext* context, HookEvent event, const nlohmann::json& payload) {
  // The shared pointer keeps this firer alive if another thread replaces it during the call. The
  // mutex is already released, so a firer may itself call set_hook_firer without deadlock.
  const auto firer = current_firer();
  if (!firer || !*firer) return;
  try {
    (*firer)(context, event, payload);
  } catch (const std::exception& e) {
    log::logger("zorv_lib::hooks")->warn("hooks: {} firing failed: {}", event_name(event), e.what());
  }
}

}  // namespace zorv::hooks
