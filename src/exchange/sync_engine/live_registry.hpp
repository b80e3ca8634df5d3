#pragma once
// zorv::ws_client live registry: the process-wide state of each workspace's live socket
// (reg::REG: phase, whether its socket task runs, when a pull last caught up), the questions the
// sync loop asks of it (should_safety_pull, live_snapshot) and the "sync-status" event that
// reports the phases to the front end (emit_live).
//
// Threads: any. REG's mutex is held only briefly by each function, never while an event goes
// out, a write is opened or anything is waited for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"

namespace zorv::ws_client {

enum class LivePhase : std::uint8_t { Connecting, Connected, Disconnected };

// "connecting", "connected", "disconnected": the texts of the event.
std::string_view phase_text(LivePhase phase);

// The live state of one workspace. A new entry has no pull, no task and is Disconnected.
struct OrgEntry {
  std::optional<MonoTime> last_pull;  // when a pull last ended caught up; none during a pull
  bool running = false;               // a socket task runs for the workspace
  LivePhase phase = LivePhase::Disconnected;
  bool operator==(const OrgEntry&) const = default;
};

namespace reg {
// Workspace id to entry, behind one mutex. Entries are created by set_phase and
// note_pull_progress (and the supervisor); only the supervisor removes them.
struct LiveRegistry {
  std::mutex mu;
  std::map<std::string, OrgEntry, std::less<>> orgs;
};
extern LiveRegistry REG;
}  // namespace reg

inline constexpr std::string_view kSyncStatusEvent = "sync-status";
inline constexpr std::string_view kLiveState = "live";
inline constexpr std::string_view kLiveDetail = "live connection state changed";
// A connected workspace whose last pull caught up this long ago is pulled by the loop again.
inline constexpr std::chrono::seconds kSafetyPullAfter{60};

// Records the workspace's phase (creating its entry, taken to have been Disconnected) and, when
// the phase changed, emits the live state.
void set_phase(std::string_view workspace_id, LivePhase phase);

// Records that the workspace's socket task ended: not running, Disconnected (no entry is
// created). With a generation, emits the live state when an account write of that generation
// still opens; a stale generation emits nothing.
void finish(std::string_view workspace_id, std::optional<std::uint64_t> generation);

// A pull starts applying (caught_up false: no complete pull now) or ends (true: caught up with
// the server at the process clock's now; false: not caught up). Creates the entry.
void note_pull_progress(std::string_view workspace_id, bool caught_up);

// Whether the sync loop must still poll-pull the workspace: false only for a Connected workspace
// whose last pull caught up less than kSafetyPullAfter ago (whole seconds).
bool should_safety_pull(std::string_view workspace_id);

// {workspace id: phase text} for every entry, keys in ascending byte order.
nlohmann::json live_snapshot();

// Emits "sync-status" {"state": "live", "detail": kLiveDetail, "live": live_snapshot()}.
// Emission failures are dropped.
void emit_live();

}  // namespace zorv::ws_client
