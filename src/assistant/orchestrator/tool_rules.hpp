#pragma once
// zorv::orchestrator tool-call rules: the per-call rules the tool layer and the turn loop apply
// to every tool call: its time-out, the argument check against the tool's input schema, the
// model-facing name of a server's tool, which tools start local processes and whether the
// turn's request permits one. Pure functions (the schema check logs an uncompilable schema);
// any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_request.hpp"
#include "orchestrator/tool_target.hpp"
#include "types/free_json.hpp"

namespace zorv::llm {
struct ToolCall;
}

namespace zorv::orchestrator {

// What the local-process permission reads of the turn's request.
struct ToolRequestContext {
  chat::ChatTurnKind turn_kind = chat::ChatTurnKind::Legacy;
  std::optional<std::string> user_request;
  // The turn's context object; text members "cron_job_id" and "fire_id" mark a scheduled turn.
  types::FreeJson context;
};

// Whole seconds: 1260 for any "dispatch_coding_agent", 130 for any "apps_run_shortcut", 315 for
// zorv-canvas "run_local_shell", 840 for zorv-design "render_look" and zorv-media "generate",
// else 60 (also for a name without a target).
std::chrono::seconds tool_call_timeout(const llm::ToolCall& call, const ToolTargets& targets);

// The call's name leads to zorv-design "render_look".
bool is_look_render_call(const llm::ToolCall& call, const ToolTargets& targets);

// Exactly (zorv-apps, apps_run_shortcut), (zorv-canvas, dispatch_coding_agent) and
// (zorv-canvas, run_local_shell).
bool is_local_process_tool(std::string_view server, std::string_view tool);
// The answer to a local-process tool call that no request of the user stands behind (a
// scheduled turn, a request file of the automation inbox).
inline constexpr std::string_view kLocalTasksText =
    "Local tasks require a request from you in this chat.";

// The local shell's test of a message for permission to run a local process (the coding-agent
// flag for "dispatch_coding_agent"); defined in orchestrator/execution_request.
bool request_authorizes_execution(std::string_view message, bool coding_agent);
using ExecutionAuthorizer = bool (*)(std::string_view message, bool coding_agent);

// A user turn with a non-blank request, not started by a scheduled job (text "cron_job_id" or
// "fire_id" in the context), whose message `authorize` accepts.
bool process_request_permitted(const ToolRequestContext& request, std::string_view message,
                               std::string_view tool_name,
                               ExecutionAuthorizer authorize = &request_authorizes_execution);

// Nothing when the call's arguments fit the target's input schema (or the schema is no object,
// is empty or does not compile: that is logged and the arguments pass); else the text for the
// model, naming the first three errors and the schema's required fields. Patterns and the date
// and time formats run on a regular-expression engine that cannot exhaust the stack; a pattern
// it refuses, a "$ref" outside the schema document or a schema nested deeper than 64 levels
// makes the schema uncompilable.
std::optional<std::string> validate_tool_args(const llm::ToolCall& call,
                                              const McpToolTarget& target);

// "mcp__<server>__<tool>", every character other than ASCII letters, digits and "-" made "_";
// a name over 64 bytes becomes its first 55 characters, "_" and 8 hex digits of its SHA-256.
std::string namespace_tool_name(std::string_view server, std::string_view tool);

}  // namespace zorv::orchestrator
