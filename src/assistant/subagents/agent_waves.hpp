#pragma once
// zorv::subagents agent waves: one wave of a design session's sub-agents. run_wave builds each
// agent's system prompt and role tool set, runs one task per agent on the project's worker pool
// with at most kWavePermits of them inside their tool loops at once, and answers one result per
// agent whose task ended normally, in the order the tasks ended. The agent itself is run by a
// runner function (run_one_agent with the session's hooks by default), so a caller can script
// its reports.
//
// Threads: run_wave blocks its caller until every task of the wave has ended; call it from a
// session's own thread, never from the event loop. The tasks share the claim registry, the flags
// and the tools through shared pointers; the wave holds no lock while an agent runs. Log target
// zorv_lib::subagents.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/provider.hpp"
#include "orchestrator/design_model_context.hpp"
#include "platform/shell.hpp"
#include "subagents/claim_registry.hpp"
#include "subagents/note_requirement.hpp"
#include "subagents/run_state.hpp"
#include "subagents/team_records.hpp"
#include "subagents/tool_set.hpp"
#include "subagents/worker.hpp"

namespace zorv::runtime {
class ThreadPool;
}

namespace zorv::subagents {

// How many agents of one wave run their tool loops at the same time.
inline constexpr std::size_t kWavePermits = 16;
// The session round cap that each role's content cap replaces.
inline constexpr std::uint32_t kRoleCappedRounds = 300;

// One agent of a wave with the text of its first user message.
struct WaveAgent {
  AgentSpec spec;
  std::string task;
};

// What every agent of the wave shares with the session.
struct WaveInputs {
  shell::AppHandle app;  // board events; an empty handle sends none
  llm::Provider provider = llm::Provider::OpenAI;
  std::string key;
  std::string model;
  std::vector<std::string> guidelines;
  std::string brain_context;
  std::shared_ptr<const SharedTools> tools;
  std::shared_ptr<ClaimRegistry> claims;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> expired;
  std::string session_id;
  std::string project_id;
  std::uint64_t generation = 0;
  std::map<std::string, BoardNoteRequirement, std::less<>> notes;  // by agent id
  orchestrator::DesignModelContext model_context;
  std::uint32_t max_attempts = 300;
  std::uint32_t round_cap = kRoleCappedRounds;
  // Where the tasks run; none: the application's worker pool.
  runtime::ThreadPool* pool = nullptr;
};

struct WaveResult {
  AgentSpec spec;
  AgentReport report;
  std::uint64_t elapsed_ms = 0;  // from the agent's start, its wait for a permit left out
};

// Runs one agent to its report on the calling thread. It may throw: the wave logs the failure
// and leaves the agent out of its results.
using AgentRunner = std::function<AgentReport(const WorkerInputs&)>;

// run_one_agent with session_worker_hooks of the inputs' application, project, session and
// generation.
AgentRunner session_agent_runner();

// The worker inputs of one agent of the wave (its prompt, tools, note and round cap), as the
// wave hands them to the runner. `app` must outlive the inputs.
WorkerInputs wave_worker_inputs(const WaveAgent& agent, const WaveInputs& inputs,
                                const shell::AppHandle* app);

// Runs the wave to its end; never throws for an agent's failure. With no pool (none given and
// no application runtime) every agent is left out and logged.
std::vector<WaveResult> run_wave(std::vector<WaveAgent> agents, const WaveInputs& inputs,
                                 const AgentRunner& runner);

}  // namespace zorv::subagents
