#pragma once
// zorv::subagents session start: where a design session enters the process and where every
// session is stopped before the account changes or the process ends. start_session checks the
// project's origin and the brief, registers the session, binds it to its chat thread and
// launches its task, which runs the session body (the driver) and always ends the registration
// with one terminal event, also when the body throws.
//
// Threads: start_session and the stops may be called from any thread but the event loop; the
// stops block for up to kSessionStopLimit. Session tasks run on the application runtime's worker
// pool. Log target zorv_lib::subagents.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "design/design_session_registry.hpp"
#include "llm/provider.hpp"
#include "orchestrator/design_model_context.hpp"
#include "platform/shell.hpp"
#include "subagents/content_pipeline.hpp"
#include "subagents/team_records.hpp"
#include "types/mcp_config.hpp"

namespace zorv::subagents {

inline constexpr std::string_view kSessionTaskFailed =
    "Design session stopped after an internal task failure.";
inline constexpr std::string_view kSessionsDidNotStop =
    "Design-agent sessions did not stop before the account transition.";
// How long a stop waits for the sessions it flagged.
inline constexpr std::chrono::seconds kSessionStopLimit{5};

// What a start asks for: the admission's provider, key, servers, generation and origin, and the
// request's project, brief, agent count, thread and model choice.
struct SessionRequest {
  llm::Provider provider = llm::Provider::OpenRouter;
  std::string key;
  std::string project_id;
  std::string brief;
  std::optional<std::uint32_t> agent_count;
  std::vector<types::McpServerConfig> mcp_servers;
  std::optional<std::string> thread_id;
  std::uint64_t generation = 0;
  std::optional<std::string> org_id;
  orchestrator::DesignModelContext model_context;
};

// What the session task hands the session body.
struct SessionRun {
  shell::AppHandle app;
  std::string session_id;
  SessionRequest request;
  design::CancelFlag cancel;
};

// Runs one session to its outcome and sends its own "session-done". May throw: the task then
// reports the session failed.
using SessionBody = std::function<SessionOutcome(const SessionRun&)>;

// Starts the session and answers its id without waiting for it. Refusals: the origin guard's
// error; Config kNoDesignChange for a brief that opens no page to changes; the registry's and,
// with a thread id, the account write's or the thread binding's error (the session is
// unregistered again); Config when the application has no running worker pool.
[[nodiscard]] std::expected<std::string, AppError> start_session(const shell::AppHandle& app,
                                                                 SessionRequest request,
                                                                 SessionBody body);

// The body's outcome, or none when it threw (logged at error level as `panic_line` with the
// exception's text).
std::optional<SessionOutcome> settle_session_panic(
    const SessionBody& body, const SessionRun& run,
    std::string_view panic_line = "design session task panicked");

// The body's outcome under settle_session_panic; when it threw, the failed outcome, sent as the
// session's "session-done" with duration 0 (the session must still be registered).
SessionOutcome settled_session_outcome(const SessionBody& body, const SessionRun& run,
                                       std::string_view panic_line);

// The whole session task: the body under settle_session_panic, on a throw the failed outcome
// with its "session-done" (duration 0), then the end of the registration and the info line.
void run_session_task(const SessionBody& body, const SessionRun& run,
                      design::SessionRegistration registration);

// Cancels the running batches of other generations than `generation` (their unlaunched sessions
// are closed by the batches), then flags every session of another generation and waits up to
// kSessionStopLimit for them to end; answers how many were flagged, or Config
// kSessionsDidNotStop (they stay flagged). Sessions of `generation` keep running.
[[nodiscard]] std::expected<std::size_t, AppError> terminate_sessions_for_account_transition(
    std::uint64_t generation);

// For the end of the process: flags every session, waits up to kSessionStopLimit and logs each
// one still running. Answers the ids left.
std::vector<std::string> stop_sessions_for_shutdown();

}  // namespace zorv::subagents
