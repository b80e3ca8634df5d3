#pragma once
// zorv::subagents worker: one design sub-agent from its first model call to its report. The run
// streams completions with its role's tools, sends its prose to the window as narration, hands
// every reply with tool calls to the tool round, and takes failed model calls through the retry
// ladder and the fallback chain. The session's cancel flag, its expiry flag and its origin lease
// end the run "cancelled" wherever they are noticed.
//
// Threads: run_one_agent blocks its calling thread for the whole run (the session runs each
// worker on the runtime's blocking pool). Everything shared with the session or the other
// workers is held through shared pointers. Log target zorv_lib::subagents.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "orchestrator/design_model_context.hpp"
#include "subagents/claim_registry.hpp"
#include "subagents/note_requirement.hpp"
#include "subagents/run_state.hpp"
#include "subagents/team_records.hpp"
#include "subagents/tool_round.hpp"
#include "subagents/tool_set.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::subagents {

inline constexpr std::string_view kUseToolsNudge =
    "You have tools and must use them to produce artifacts; reply with tool calls, not prose.";
inline constexpr std::string_view kNoteNotSaved = "The requested direction note was not saved.";
inline constexpr std::string_view kTimeLimitSummary = "Session time limit (2h) reached.";
inline constexpr std::string_view kStoppedSummary = "Stopped by user.";
inline constexpr std::size_t kReportErrorChars = 400;

struct WorkerInputs {
  const shell::AppHandle* app = nullptr;  // board events; none sends none
  llm::Provider provider = llm::Provider::OpenAI;
  std::string key;
  std::string model;
  std::string task;
  std::string base_system_prompt;
  std::string session_id;
  std::string project_id;
  std::uint64_t generation = 0;
  std::optional<BoardNoteRequirement> note;
  AgentSpec agent;
  std::shared_ptr<const SharedTools> tools;
  std::shared_ptr<ClaimRegistry> claims;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> expired;
  orchestrator::DesignModelContext model_context;
  std::uint32_t max_attempts = 300;
  std::uint32_t round_limit = 0;
  ToolExecutor execute;  // empty: scoped_tool_executor()
};

// The hooks of a running session: its origin lease, its event path (with this project, session
// and generation), the note check on its board and the claim-frame fit.
WorkerSessionHooks session_worker_hooks(const shell::AppHandle& app, std::string project_id,
                                        std::string session_id, std::uint64_t generation);

// Runs the agent to its report; never throws. An unexpected exception ends the run "error" with
// its text cut to 400 characters.
AgentReport run_one_agent(const WorkerInputs& inputs, const WorkerSessionHooks& hooks) noexcept;

}  // namespace zorv::subagents
