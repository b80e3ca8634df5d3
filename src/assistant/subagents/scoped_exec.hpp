#pragma once
// zorv::subagents scoped execution: how a worker's call of an offered name finds its route, is
// bound to the worker's project, and is answered when it cannot be routed; the one-shot project
// read recovery of a worker; and the execution of one call on its server. Pure apart from
// execute_agent_tool_scoped, which blocks for the call (any thread but the event loop) and logs
// on target zorv_lib::subagents.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/sse.hpp"
#include "subagents/geometry.hpp"
#include "subagents/tool_set.hpp"

namespace zorv::agent {
struct ToolSurfaceServices;
}

namespace zorv::subagents {

// The route of a called name: the exact key; else a route whose tool is the name; else one
// whose tool is the part after the name's last "__". Of several, the best-ranked server wins
// (zorv-canvas, zorv-design, zorv-media, zorv-cron, then the rest). Points into `targets`.
const AgentToolTarget* resolve_agent_tool(const AgentToolTargets& targets,
                                          std::string_view called);

// The arguments with "fileId" set to the project; a configuration error when they are not an
// object or a project key names another project.
std::expected<nlohmann::json, AppError> bind_worker_project(const nlohmann::json& args,
                                                            std::string_view project_id);

// The answer to a call with no route; withheld tools get a text that says why.
std::string unroutable_tool_message(std::string_view called);
std::string tool_no_longer_available_error(std::string_view offered_name,
                                           std::string_view server_id);

// The tool names a sub-agent is never offered, from any server.
bool withheld_from_subagents(std::string_view tool);

// What one executed call yields to the worker's tool loop. Error texts are never fenced and
// carry no images or ids.
struct ScopedToolResult {
  std::string text;  // the fenced, bounded result text, or an error text
  bool is_error = false;
  std::vector<std::string> created_ids;   // built-in calls only
  std::vector<std::string> workflow_ids;  // built-in calls only
  std::vector<std::string> payload_ids;
  std::optional<std::string> reported_item_id;  // built-in calls only
  std::vector<std::string> image_urls;          // "data:{mime};base64,{data}"
};

// The worker region of a call: absent when the tool loop gives none, else the agent's claimed
// region or none.
using RegionContext = std::optional<std::optional<Region>>;

// One call on its route: shop research, social research, a built-in server (bound to the
// worker's project, board writes under board::board_write_lock, the region installed for the
// call), a user server's pooled transport (once more when it restarted and still offers the
// tool), or a direct tools/call over http(s). Never fails: failures become error texts. A
// cancelled call's result is the caller's to discard.
ScopedToolResult execute_agent_tool_scoped(const llm::ToolCall& call,
                                           const AgentToolTarget& target,
                                           std::string_view project_id, std::uint64_t generation,
                                           const RegionContext& region,
                                           const CancelToken& cancel);
// The same with the MCP client and research connectors of `services` (null: the product's).
ScopedToolResult execute_agent_tool_scoped(const llm::ToolCall& call,
                                           const AgentToolTarget& target,
                                           std::string_view project_id, std::uint64_t generation,
                                           const RegionContext& region, const CancelToken& cancel,
                                           const agent::ToolSurfaceServices& services);

// Grants one round of reads after a failed built-in call whose arguments did not bind to the
// worker's project. Per worker; never reset during the worker's run.
struct ProjectReadRecovery {
  bool armed = false;
  bool used = false;
  // True (once) when armed and every call is a non-mutating built-in read bound to the project.
  bool allow(const std::vector<llm::ToolCall>& calls, const AgentToolTargets& targets,
             std::string_view project_id);
};

}  // namespace zorv::subagents
