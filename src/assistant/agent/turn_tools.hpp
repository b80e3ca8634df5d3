#pragma once
// The product's tools of an agent turn: the turn's tool set (gathered servers, the default
// project of built-in tools, the page-scope and write filters, team-spawn tools withheld, the
// web tools) and its tool rounds (call ids made unique, ledger replay, scope refusals, calls run
// as tasks under their time-outs and the stop flag, results screened and answered in call order),
// with the argument bindings the rounds apply.
//
// Threads: gather and run_round run on the turn's task. A round's calls run as tasks on the
// blocking pool (ToolCallEnv::blocking; without one, one after another on the round's thread),
// at most kMaxConcurrentToolCalls at once, taken in call order; the round waits for them before
// it returns (the abandon token ends them). A running call holds one pool thread and its built-in
// handler another. A paid Look render that the user stopped waiting for keeps running in its
// task, in the process-wide detached set, past its round and its turn, until it ends or shutdown
// cancels it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/page_scope.hpp"
#include "agent/tool_call.hpp"
#include "orchestrator/tool_rules.hpp"
#include "orchestrator/turn.hpp"

namespace zorv::llm {
struct ToolCall;
}

namespace zorv::agent {

// How many calls of one model reply a round runs: the first ones, in call order. Each call
// beyond is answered with kTooManyToolCallsText and never runs, so the model and the user see why.
inline constexpr std::size_t kMaxToolCallsPerRound = 128;
inline constexpr std::string_view kTooManyToolCallsText =
    "Error: too many tool calls in one round; at most 128 run";
// "Error: the arguments of the tool "{name}" are {bytes} bytes, more than 1 MiB; it was not run."
// A call whose arguments are longer (llm::kMaxToolArgumentBytes) never runs; the assistant
// message sent back to the model carries {"omitted_bytes":N} in place of them.
std::string arguments_too_large_text(std::string_view name, std::uint64_t bytes);

// "Error: the tool "{name}" was stopped before it answered."
std::string tool_stopped_text(std::string_view name);
// "Error: the tool "{name}" failed before it answered."
std::string tool_failed_text(std::string_view name);
// "Error: the tool "{name}" was blocked by the scope policy for "{scope}": …"
std::string scope_blocked_text(std::string_view name, std::string_view scope);
using orchestrator::kLocalTasksText;

// ---- argument bindings

// Removes every top-level key beginning "__zorv_" from an argument object (the model may not
// write the turn's own keys); anything else is left alone.
void strip_internal_keys(nlohmann::json& arguments);

// Removes the model's "__zorv_prepared_run_id" and, for the run-launching tools (zorv-apps
// apps_run_shortcut, zorv-canvas run_local_shell and dispatch_coding_agent), installs a fresh
// version-4 UUID there and returns it.
std::optional<std::string> install_prepared_run_id(llm::ToolCall& call,
                                                   const orchestrator::ToolTargets& targets);

// Pins a team call's brief (spawn_agents, batch_design) to the effective request.
void bind_team_brief(llm::ToolCall& call, std::string_view request, const PageScope& scope);

// Removes spawn_agents and batch_design (the bare name after the last "__") from the list and
// the map.
void strip_team_spawn_tools(orchestrator::TurnTools& tools);

// ---- the turn's tool slot

// How many calls of one round run at once; the others wait for a free task in call order. A
// model's widest usual round (32 calls) still runs in one wave.
inline constexpr std::size_t kMaxConcurrentToolCalls = 32;

struct TurnToolServices {
  // The gathered tools of the turn's configured servers (default: none); the token is the turn's,
  // ending the listing of a server that does not answer.
  std::function<orchestrator::TurnTools(const orchestrator::TurnInputs&, const CancelToken&)> gather_mcp_tools;
  // Whether a project id names an existing project (default: the project store).
  std::function<bool(std::string_view)> project_exists;
  ToolCallEnv env;  // how each call runs
};

std::shared_ptr<const orchestrator::TurnToolSlot> agent_turn_tool_slot(TurnToolServices services);

// The effective request of a turn (the scope request text joined to what it continues).
std::string turn_scope_request(const orchestrator::TurnInputs& inputs);

// Shutdown: cancels the detached Look continuations still running and waits for them; a render
// cancelled this way posts no receipt.
void join_detached_tool_tasks();

}  // namespace zorv::agent
