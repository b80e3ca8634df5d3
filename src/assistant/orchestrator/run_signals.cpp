/*
 * Keeps at most one pending steering text per running turn in a mutex-guarded map and hands it
 * over once. A registration creates the slot, steer overwrites what it holds and drain empties it.
 * A later registration of the same key takes the slot over, so a serial number decides who may
 * erase it. The app handle lives apart under its own mutex, and the applied event goes out through
 * a copy of it.
 */
#include "orchestrator/run_signals.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "platform/shell.hpp"

namespace zorv::orchestrator::run_signals {

namespace {

struct SignalSlot {
  std::uint64_t serial = 0;  // the registration that owns the entry
  std::optional<RunSignal> pending;
};

// A thread that dies holding a std::mutex cannot leave it locked (the exception unwinds the
// guard), so the map is always usable as it stands.
struct SignalSlots {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, SignalSlot, std::less<>> map;
  std::uint64_t next_serial = 1;
};

SignalSlots& signal_slots() {
  static SignalSlots slots;
  return slots;
}

std::mutex g_app_mutex;
std::unique_ptr<shell::AppHandle> g_app;

}  // namespace

TurnRegistration::TurnRegistration(std::string turn_key) : key_(std::move(turn_key)) {
  auto& slots = signal_slots();
  std::lock_guard lock(slots.mutex);
  serial_ = slots.next_serial++;
  slots.map.insert_or_assign(key_, SignalSlot{serial_, std::nullopt});
}

TurnRegistration::~TurnRegistration() {
  auto& slots = signal_slots();
  std::lock_guard lock(slots.mutex);
  auto it = slots.map.find(key_);
  // If key "a" was registered with serial 1 and again with serial 2, the end of the first finds
  // serial 2 here and leaves the newer turn's slot alone.
  if (it != slots.map.end() && it->second.serial == serial_) slots.map.erase(it);
}

bool steer(std::string_view request_id, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  auto& slots = signal_slots();
  std::lock_guard lock(slots.mutex);
  auto it = slots.map.find(request_id);
  if (it == slots.map.end()) return false;
  it->second.pending = RunSignal{text::truncate_chars_with_ellipsis(trimmed, kSteerTextChars)};
  return true;
}

std::optional<RunSignal> drain(std::string_view turn_key) {
  auto& slots = signal_slots();
  std::lock_guard lock(slots.mutex);
  auto it = slots.map.find(turn_key);
  if (it == slots.map.end()) return std::nullopt;
  // The entry stays registered but empty, so a second drain yields nothing until the next steer.
  return std::exchange(it->second.pending, std::nullopt);
}

void emit_steer_applied(std::string_view turn_key) {
  shell::AppHandle app;
  {
    std::lock_guard lock(g_app_mutex);
    if (!g_app) return;
    // Copied so that emit runs without the lock; the mutex is not recursive, and a listener that
    // called app_handle() would otherwise deadlock.
    app = *g_app;
  }
  try {
    app.emit(kSteerEvent,
             nlohmann::json{{"requestId", std::string(turn_key)}, {"status", "applied"}});
  } catch (...) {  // best effort: a failed emit changes nothing for the turn
  }
}

void set_app_handle(const shell::AppHandle& app) {
  std::lock_guard lock(g_app_mutex);
  if (!g_app) g_app = std::make_unique<shell::AppHandle>(app);
}

std::optional<shell::AppHandle> app_handle() {
  std::lock_guard lock(g_app_mutex);
  if (!g_app) return std::nullopt;
  return *g_app;
}

void reset_app_handle_for_testing() {
  std::lock_guard lock(g_app_mutex);
  g_app.reset();
}

}  // namespace zorv::orchestrator::run_signals
