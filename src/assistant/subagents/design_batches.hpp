#pragma once
// zorv::subagents design batches: several briefs run as independent design sessions under one
// batch id. start_batch checks the project's origin, registers one session per brief, records
// the batch and hands it to a background task, which launches the sessions as slots free up
// (at most the batch's concurrency at once), records each row's result in completion order and,
// once nothing runs any more, closes every session it never launched with one "session-done".
//
// Threads: start_batch may be called from any thread but the event loop; it returns without
// waiting for any session. The batch task and its session tasks run on the application
// runtime's blocking pool. Registration slots have their own mutex, released before any event is
// sent; no lock of this module is held together with the batch or session registry's.
// Log target zorv_lib::subagents.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "design/design_session_registry.hpp"
#include "llm/provider.hpp"
#include "orchestrator/design_model_context.hpp"
#include "platform/shell.hpp"
#include "subagents/session_start.hpp"
#include "subagents/team_records.hpp"
#include "types/mcp_config.hpp"

namespace zorv::runtime {
class ThreadPool;
}

namespace zorv::subagents {

inline constexpr std::string_view kBatchCancelledBeforeStart =
    "Design session stopped before it started because its batch was cancelled.";
inline constexpr std::string_view kBatchFailedBeforeEnd =
    "Design session stopped after an internal task failure before it completed.";
// The agent budget shared by the sessions of a batch that run at once.
inline constexpr std::uint32_t kBatchAgentBudget = 16;
inline constexpr std::uint32_t kBatchSessionAgentCap = 64;

// What a batch start asks for; the provider, key, servers, generation and origin come from the
// caller's admission.
struct BatchRequest {
  llm::Provider provider = llm::Provider::OpenRouter;
  std::string key;
  std::string project_id;
  std::vector<std::string> briefs;
  std::optional<std::uint32_t> agent_count;
  std::vector<types::McpServerConfig> mcp_servers;
  std::uint64_t generation = 0;
  std::optional<std::string> org_id;
  orchestrator::DesignModelContext model_context;
};

struct BatchStarted {
  std::string batch_id;  // "db-" and 8 hexadecimal digits
  std::vector<design::BatchBriefResult> rows;  // one per brief, all "started"
  std::size_t concurrency = 0;
};

// The agent count each session of the batch asks for: the request's clamped to 1..64 (0 counts
// as 1), 64 without one.
std::uint32_t batch_session_agent_cap(std::optional<std::uint32_t> agent_count);
// Sessions that may run at once: min(max(briefs, 1), 16 / clamp(cap, 1, 16)).
std::size_t batch_concurrency(std::size_t briefs, std::uint32_t agent_cap);

// "cancelled" with kBatchCancelledBeforeStart, else "failed" with kBatchFailedBeforeEnd; no
// evidence.
SessionOutcome unlaunched_batch_outcome(bool cancelled);

// One registration per row, each taken out exactly once: by the session's launch or by the
// close of a session that never ran.
class RegistrationSlots {
 public:
  void fill(std::vector<design::SessionRegistration> registrations);
  // The registration of `index`, or none when the index is past the rows or it was taken.
  std::optional<design::SessionRegistration> take(std::size_t index);
  // Puts back a registration whose session task never ran (its slot must be empty).
  void put_back(std::size_t index, design::SessionRegistration registration);

 private:
  std::mutex mutex_;
  std::vector<std::optional<design::SessionRegistration>> slots_;
};

// Where the "session-done" of a closed session goes.
struct BatchEventContext {
  shell::AppHandle app;
  std::string project_id;
  std::uint64_t generation = 0;
  std::vector<std::string> session_ids;  // by row
};

// Takes the row's registration out of its slot; when there was one, sends
// unlaunched_batch_outcome(cancelled) as the session's "session-done" (duration 0) and then
// ends the registration. Nothing when the slot is empty or the index is past the rows.
void close_unlaunched_batch_session_with(RegistrationSlots& slots, std::size_t index,
                                         bool cancelled, const BatchEventContext& context);

// What one session task of a batch yields.
struct BatchSessionEnd {
  std::size_t row = 0;
  SessionOutcome outcome;
  bool crashed = false;  // the task failed outside its guard: the batch closes the row's slot
};

// One session of a batch: the body under settle_session_panic (a throw becomes the failed
// outcome with its "session-done" of duration 0), then the end of the registration, which it
// resets. A throw that escapes leaves the registration in place when it was not ended yet.
BatchSessionEnd run_batch(const SessionBody& body, const SessionRun& run,
                          std::optional<design::SessionRegistration>& registration,
                          std::size_t row);

// What the batch calls outside itself, so a test can script it. Empty members take the real
// ones: the application's blocking pool for the session tasks.
struct BatchSeams {
  runtime::ThreadPool* session_pool = nullptr;
};

// Starts the batch and answers its id, rows and concurrency without waiting for any session.
// Refusals (nothing stays registered and no batch is recorded): Config when the application is
// not running, the origin guard's error, the first registration's error, Config when the
// application is shutting down.
[[nodiscard]] std::expected<BatchStarted, AppError> start_batch(const shell::AppHandle& app,
                                                                BatchRequest request,
                                                                SessionBody body,
                                                                BatchSeams seams = {});

// start_batch with the design session driver as every session's body.
[[nodiscard]] std::expected<BatchStarted, AppError> start_design_batch(const shell::AppHandle& app,
                                                                       BatchRequest request);

}  // namespace zorv::subagents
