#pragma once
// zorv::subagents session driver: one design session from its task's start to its
// "session-done". It checks the session's origin, keeps the two-hour watchdog, learns from the
// user's corrections of earlier agent work, opens the to-do list, plans and announces the team,
// places the claims, gathers the shared tool surface, runs the stages, then settles and verifies
// the agents, closes the to-do steps, releases the claims, composes the outcome and lets the
// client's memory learn from a successful run.
//
// Threads: run_design_session blocks its calling thread for the whole session (the session task
// of start_session); never call it from the event loop. The driver holds no account write or
// lock while it waits for planning, tools, waves or learning. Log target zorv_lib::subagents.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "subagents/agent_waves.hpp"
#include "subagents/session_start.hpp"
#include "subagents/tool_set.hpp"
#include "types/mcp_config.hpp"

namespace zorv::memory {
class MemoryEngine;
}

namespace zorv::subagents {

inline constexpr std::string_view kOriginMoved =
    "Design session stopped because its account or workspace changed.";
inline constexpr std::string_view kSplitIntoNothing =
    "The brief could not be split into any agent task.";
inline constexpr std::string_view kNoToolsNarration =
    "Warning: no project tools are available: agents run without tools this session.";
inline constexpr std::string_view kNoToolsSummary =
    "Warning: agents ran without tools: no MCP tool surface was available.";
inline constexpr std::string_view kLoopBreakerLine =
    "The task stopped after several attempts without enough progress.";
inline constexpr std::string_view kIdleAgentLesson =
    "tool calls never happened: the agent closed in prose with no artifacts";
inline constexpr std::uint32_t kHeavyModelAttempts = 600;
inline constexpr std::uint32_t kModelAttempts = 300;

// What the driver calls outside itself, so a caller can script it. Empty members take the real
// ones: run_one_agent with the session's hooks, gather_agent_tools, a fresh MemoryEngine (its own
// model client, 20 s connect time-out) and the application's worker pool.
struct DriverSeams {
  AgentRunner runner;
  std::function<SharedTools(std::span<const types::McpServerConfig>)> gather_tools;
  std::shared_ptr<const memory::MemoryEngine> memory;
  runtime::ThreadPool* pool = nullptr;
};

// 600 for a task request or a heavy direction, else 300.
std::uint32_t model_attempt_limit(std::string_view brief);

// Runs the session to its outcome; every path but a moved origin sends one "session-done". An
// exception of a called step after the claims were placed releases them and sends
// "board-synced" before it leaves (the session task reports the failure).
SessionOutcome run_design_session(const SessionRun& run, const DriverSeams& seams = {});

// run_design_session as the body of a session task.
SessionBody design_session_body(DriverSeams seams = {});

// start_session with the driver as its body.
[[nodiscard]] std::expected<std::string, AppError> start_design_session(
    const shell::AppHandle& app, SessionRequest request);

}  // namespace zorv::subagents
