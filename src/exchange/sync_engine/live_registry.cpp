/*
 * Keeps the live state of each workspace's socket in the global REG and reports it to the app.
 * Socket phases and pull times are written under REG.mu, should_safety_pull reads them to decide
 * whether a pull is due, and emit_live sends a snapshot of the phases. Events go out after the
 * lock is released, since building the snapshot takes the same lock.
 */
#include "sync_engine/live_registry.hpp"

#include <nlohmann/json.hpp>

#include "store/account_boundary.hpp"
#include "sync/config.hpp"

namespace zorv::ws_client {

namespace reg {
LiveRegistry REG;
}  // namespace reg

std::string_view phase_text(LivePhase phase) {
  switch (phase) {
    case LivePhase::Connecting:
      return "connecting";
    case LivePhase::Connected:
      return "connected";
    case LivePhase::Disconnected:
      return "disconnected";
  }
  // Reached only by a value outside the enumerators.
  return "disconnected";
}

namespace {

// The caller must hold REG.mu, both for the insertion and for as long as it uses the reference.
OrgEntry& entry_of(std::string_view workspace_id) {
  auto it = reg::REG.orgs.find(workspace_id);
  if (it == reg::REG.orgs.end()) it = reg::REG.orgs.emplace(std::string(workspace_id), OrgEntry{}).first;
  return it->second;
}

}  // namespace

void set_phase(std::string_view workspace_id, LivePhase phase) {
  LivePhase old;
  {
    std::lock_guard lock(reg::REG.mu);
    OrgEntry& entry = entry_of(workspace_id);
    old = entry.phase;
    entry.phase = phase;
  }
  // A new entry starts in OrgEntry's default phase, so setting that same phase first sends
  // nothing.
  if (old != phase) emit_live();
}

void finish(std::string_view workspace_id, std::optional<std::uint64_t> generation) {
  {
    std::lock_guard lock(reg::REG.mu);
    // A plain lookup, so finishing an unknown workspace does not create an entry. The state is
    // cleared whatever the generation; only the event depends on it.
    if (auto it = reg::REG.orgs.find(workspace_id); it != reg::REG.orgs.end()) {
      it->second.running = false;
      it->second.phase = LivePhase::Disconnected;
    }
  }
  if (!generation) return;
  auto write = account_boundary::begin_write(*generation);
  if (!write) return;
  // The write only proves the generation current; the event is sent after it ends, so no
  // transition waits on the front end.
  write->release();
  emit_live();
}

void note_pull_progress(std::string_view workspace_id, bool caught_up) {
  // Not being caught up erases the earlier time, so the next should_safety_pull answers true.
  const std::optional<MonoTime> at =
      caught_up ? std::optional<MonoTime>(clock().now_mono()) : std::nullopt;
  std::lock_guard lock(reg::REG.mu);
  entry_of(workspace_id).last_pull = at;
}

bool should_safety_pull(std::string_view workspace_id) {
  const MonoTime now = clock().now_mono();
  std::lock_guard lock(reg::REG.mu);
  const auto it = reg::REG.orgs.find(workspace_id);
  if (it == reg::REG.orgs.end() || !it->second.last_pull ||
      it->second.phase != LivePhase::Connected)
    return true;
  // A clock that stands behind the recorded instant counts as no time elapsed.
  const auto elapsed = now > *it->second.last_pull ? now - *it->second.last_pull
                                                   : MonoTime::duration::zero();
  // The cast drops fractions, so only full seconds count towards the limit.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kSafetyPullAfter;
}

nlohmann::json live_snapshot() {
  nlohmann::json out = nlohmann::json::object();
  std::lock_guard lock(reg::REG.mu);
  for (const auto& [id, entry] : reg::REG.orgs) out[id] = phase_text(entry.phase);
  return out;
}

void emit_live() {
  sync::emit_app(kSyncStatusEvent, nlohmann::json{{"state", kLiveState},
                                                  {"detail", kLiveDetail},
                                                  {"live", live_snapshot()}});
}

}  // namespace zorv::ws_client
