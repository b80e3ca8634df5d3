#pragma once
// One tool call of an agent turn, from the model's call to one text, an error flag and the images
// its result carried: account checks before and after, a time-out, texts the model can act on for
// null, unknown and invalid calls, and routing to the web tools, the two research connectors, the
// six built-in servers and the user's own MCP servers. Never fails: every failure is an output
// with `is_error` set. Every finished shop-research call also leaves a capture, posted in the
// background on the research task set.
//
// Blocking, on the tool call's task. The turn's cancel token and the time-out end every wait at
// once; built-in handlers run on the blocking pool with a token that the time-out and the turn's
// stop end, and one that has not noticed it by then runs to its end with its result dropped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/web_search.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "orchestrator/tool_target.hpp"

namespace zorv::llm {
struct ToolCall;
}
namespace zorv::runtime {
class Executor;
}
namespace zorv::research {
class ResearchConnectors;
}

namespace zorv::agent {

struct ToolRunOutput {
  std::string text;  // what the model is shown
  bool is_error = false;
  std::vector<std::string> images;  // data URLs split out of the result
};

// The keys the turn itself writes into some built-in calls' arguments; the model's schema never
// names them.
inline constexpr std::string_view kDetachedLookOriginKey = "__zorv_detached_look_origin";
inline constexpr std::string_view kPreparedRunIdKey = "__zorv_prepared_run_id";
inline constexpr std::string_view kShellAdmissionKey = "__zorv_shell_admission";

// The built-in servers' dispatcher: (server, tool, arguments, expected generation, design context,
// the call's token, ended by its time-out and by the turn's stop).
using BuiltinDispatch = std::function<std::expected<nlohmann::json, AppError>(
    std::string_view, std::string_view, nlohmann::json, std::uint64_t,
    std::optional<orchestrator::DesignModelContext>, const CancelToken&)>;

// A call to a user-configured MCP server: (call, target, expected generation, cancel token).
using CustomServerCall = std::function<ToolRunOutput(
    const llm::ToolCall&, const orchestrator::McpToolTarget&, std::uint64_t, const CancelToken&)>;

// What a tool call reaches besides its arguments. Defaults are the product's, apart from
// `blocking`, which start-up sets (without it built-in handlers run on the calling thread).
struct ToolCallEnv {
  runtime::Executor* blocking = nullptr;
  BuiltinDispatch dispatch;  // empty: the built-in servers' own dispatcher
  WebSearchServices web;
  std::shared_ptr<const research::ResearchConnectors> research;  // null: builtin_connectors()
  CustomServerCall call_custom_server;  // empty: call_custom_mcp_tool with the product's client
  // Cancels a prepared backend run by its id (the coding-agent backends); empty: nothing to do.
  std::function<void(std::string_view run_id)> cancel_backend_run;
};

// The call under the time-out: its output, or "Error: the tool \"{name}\" timed out after {n}s."
// (and the call's prepared run cancelled).
ToolRunOutput run_tool_call_bounded(const llm::ToolCall& call,
                                    const orchestrator::ToolTargets& targets,
                                    std::chrono::seconds timeout,
                                    const std::optional<std::string>& openrouter_key,
                                    std::uint64_t expected_generation, const CancelToken& cancel,
                                    const ToolCallEnv& env);

// The call between two checks that the account generation has not moved.
ToolRunOutput run_tool_call(const llm::ToolCall& call, const orchestrator::ToolTargets& targets,
                            std::chrono::seconds timeout,
                            const std::optional<std::string>& openrouter_key,
                            std::uint64_t expected_generation, const CancelToken& cancel,
                            const ToolCallEnv& env);

// Routing and execution.
ToolRunOutput run_tool_call_inner(const llm::ToolCall& call,
                                  const orchestrator::ToolTargets& targets,
                                  std::chrono::seconds timeout,
                                  const std::optional<std::string>& openrouter_key,
                                  std::uint64_t expected_generation, const CancelToken& cancel,
                                  const ToolCallEnv& env);

// Cancels the backend run named by the call's "__zorv_prepared_run_id" when that is text that,
// trimmed, is a UUID; anything else does nothing.
void cancel_prepared_tool_call(const llm::ToolCall& call, const ToolCallEnv& env);

}  // namespace zorv::agent
