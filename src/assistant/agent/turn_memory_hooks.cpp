/*
 * Holds one process-wide set of callbacks as an immutable object behind a mutex. A reader gets a
 * shared pointer to the set in use, so a later install does not change what it already holds.
 * Until something is installed, the set is built from the defaults on first use. An install merges
 * the given callbacks over the current ones and publishes the result as a new object.
 */
#include "agent/turn_memory_hooks.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/seam.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/shell.hpp"

namespace zorv::agent {

namespace {

std::mutex g_turn_memory_hooks_mutex;
std::shared_ptr<const TurnMemoryHooks> g_turn_memory_hooks;

}  // namespace

TurnMemoryHooks default_turn_memory_hooks() {
  TurnMemoryHooks hooks;
  hooks.record_lesson = [](std::string_view, std::string_view, std::string_view,
                           std::string_view) -> std::expected<void, AppError> {
    return std::unexpected(AppError::config(kLessonStoreNotInstalled));
  };
  hooks.post_message_inner = [](const ReceiptPost&, std::string_view,
                                bool) -> std::expected<nlohmann::json, AppError> {
    return std::unexpected(AppError::config(kThreadStoreNotInstalled));
  };
  // Looks the handle up at each emit, so a handle stored after this set was built is still found.
  hooks.emit_event = [](std::string_view event, const nlohmann::json& payload) {
    auto app = orchestrator::run_signals::app_handle();
    if (!app) return false;
    app->emit(event, payload);
    return true;
  };
  return hooks;
}

std::shared_ptr<const TurnMemoryHooks> turn_memory_hooks() {
  std::lock_guard lock(g_turn_memory_hooks_mutex);
  if (!g_turn_memory_hooks)
    g_turn_memory_hooks = std::make_shared<const TurnMemoryHooks>(default_turn_memory_hooks());
  return g_turn_memory_hooks;
}

bool turn_memory_hooks_installed() {
  const std::shared_ptr<const TurnMemoryHooks> used = turn_memory_hooks();
  const TurnMemoryHooks fallback = default_turn_memory_hooks();
  // Both comparisons must hold: with only one of the two hooks installed the answer is still
  // false.
  return seam::replaces(used->record_lesson, fallback.record_lesson) &&
         seam::replaces(used->post_message_inner, fallback.post_message_inner);
}

TurnMemoryHooks set_turn_memory_hooks(TurnMemoryHooks hooks) {
  std::lock_guard lock(g_turn_memory_hooks_mutex);
  TurnMemoryHooks previous = g_turn_memory_hooks ? *g_turn_memory_hooks : default_turn_memory_hooks();
  // Starting from the current set keeps the function of an empty member. The returned set has no
  // empty members, so passing it back restores all three hooks.
  TurnMemoryHooks next = previous;
  if (hooks.record_lesson) next.record_lesson = std::move(hooks.record_lesson);
  if (hooks.post_message_inner) next.post_message_inner = std::move(hooks.post_message_inner);
  if (hooks.emit_event) next.emit_event = std::move(hooks.emit_event);
  g_turn_memory_hooks = std::make_shared<const TurnMemoryHooks>(std::move(next));
  return previous;
}

}  // namespace zorv::agent
