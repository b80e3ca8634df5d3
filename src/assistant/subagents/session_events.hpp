#pragma once
// zorv::subagents session events: the one path by which a design session's events reach the
// front end ("zorv://subagent-event") and the session's log, and the builders of every event
// kind. emit_event checks the session's origin, records the event before sending it, remembers
// sessions whose recording failed so their terminal event goes out failed and unverified, stops
// a session whose log is full, and posts the team's activity receipt after the session ends.
//
// Threads: any thread; events of one thread go out in the order it sends them. The persist-
// failure marks have one mutex, held for one lookup or change at a time; nothing of this module
// is locked while the log store, the chat store or the window is called. Only the account write
// is held from before recording until after sending. Log target zorv_lib::subagents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "subagents/geometry.hpp"
#include "subagents/team_records.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::subagents {

inline constexpr std::string_view kUnverifiedRunMessage =
    "Zorv could not save this session's terminal record. Treat the run as unverified and retry.";

// Sends one event of a running session; never fails to its caller. An event of a session that
// is no longer registered, or whose origin or account moved, is dropped.
void emit_event(const shell::AppHandle& app, std::string_view project_id,
                std::string_view session_id, nlohmann::json event, std::uint64_t generation);

// Test support: runs between the origin lease and the account write of emit_event (none: nothing
// runs). Set only while no event is being emitted.
void set_after_lease_hook_for_testing(void (*hook)());

// "phase", "narration", and "action" with status "walk": sent, never recorded.
bool is_live_only_event(const nlohmann::json& event);
// A "session-done" with `persist_failed` becomes "failed" with the unverified-run message after
// its trimmed summary; anything else comes back unchanged.
nlohmann::json event_after_persist(nlohmann::json event, bool persist_failed);
// The text's white-space separated pieces joined by single spaces, then cut to `limit`.
std::string one_line(std::string_view text, std::size_t limit);

nlohmann::json ev_session_started(std::string_view brief, std::uint64_t agent_count);
nlohmann::json ev_spawn(const AgentSpec& agent);
nlohmann::json ev_claim(const AgentSpec& agent, const std::vector<std::string>& item_ids,
                        const Region& region);
// stage: 0 "skeleton", 1 "content", 2 "refine".
nlohmann::json ev_stage(std::string_view session_id, int stage);
nlohmann::json ev_phase(std::string_view session_id, std::string_view agent_id,
                        std::string_view phase);
nlohmann::json ev_narration(std::string_view session_id, std::string_view agent_id,
                            std::string_view delta);

// status: "started", "done", "error" or "walk". "surface" from tool_surface; "itemId" only with
// a surface (the given id, else surface_item_id of the arguments); "durationMs" only when given.
nlohmann::json ev_action(const AgentSpec& agent, std::string_view server, std::string_view tool,
                         std::string_view status, std::uint32_t round, std::string_view summary,
                         bool write, const std::vector<std::string>& node_ids,
                         std::optional<std::uint64_t> duration_ms, const nlohmann::json& args,
                         const std::optional<std::string>& item_id);

struct TaskProgress {
  std::uint32_t done = 0;
  std::optional<std::uint32_t> planned;
};
struct TaskFields {
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::uint32_t> tool_calls;
  std::optional<std::string> outcome;
  std::optional<TaskProgress> progress;
};
nlohmann::json ev_task(const AgentSpec& agent, std::string_view status, const TaskFields& fields);
nlohmann::json ev_review(std::string_view text);
nlohmann::json ev_session_done(const SessionOutcome& outcome, std::uint64_t duration_ms);

}  // namespace zorv::subagents
