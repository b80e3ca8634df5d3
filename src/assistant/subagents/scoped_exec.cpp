/*
 * Runs one tool call of a sub-agent against the server its route names and turns the answer into
 * text, images and item ids. Research servers are tried first, then built-in servers, then user
 * servers, over a pooled session when the route has one and by a direct HTTP request otherwise.
 * Failures come back as results flagged as errors, with text the model can read. Built-in calls
 * are bound to the worker's project and take the board lock when they write to the board. The
 * remaining functions find the route for a called name, word the refusals and decide on a single
 * recovery round of reads.
 */
#include "subagents/scoped_exec.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/tool_surface.hpp"
#include "board/board.hpp"
#include "chat/tool_outcome.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "first_party_mcp/tables.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/mcp_custom.hpp"
#include "mcp_custom/client.hpp"
#include "moodboard_templates/region.hpp"
#include "orchestrator/tool_result.hpp"
#include "orchestrator/tool_rules.hpp"
#include "research/connectors.hpp"
#include "subagents/classify.hpp"
#include "subagents/tool_text.hpp"
#include "tools/dispatch.hpp"

namespace zorv::subagents {
namespace {

// Bare tool names without a server prefix, matched by exact text; callers holding a prefixed name
// have to cut it down to its tail first.
constexpr std::array<std::string_view, 15> kWithheld = {
    "execute",           "get_skill",         "apps_list",         "list_skills",
    "spawn_agents",      "batch_design",      "list_plugins",      "apps_open_in",
    "search_registry",   "run_local_shell",   "get_registry_item", "search_techniques",
    "apps_run_shortcut", "dispatch_coding_agent", "apps_reveal_in_finder"};

// Argument names under which a call may state its project. bind_worker_project checks them all, so
// a matching "fileId" does not hide a different "projectId".
constexpr std::array<std::string_view, 5> kProjectKeys = {"fileId", "filePath", "projectId",
                                                          "project_id", "project"};

// Decides between servers that offer a tool of the same name: the lower rank wins, and a server
// not listed here comes after the four that are.
int server_rank(std::string_view server) {
  if (server == "zorv-canvas") return 0;
  if (server == "zorv-design") return 1;
  if (server == "zorv-media") return 2;
  if (server == "zorv-cron") return 3;
  return 99;
}

// Cuts at the last separator, so "a__b__c" gives "c". A name without one is returned whole, and a
// name that ends in "__" gives an empty tail.
std::string_view tail_of(std::string_view name) {
  const auto at = name.rfind("__");
  return at == std::string_view::npos ? name : name.substr(at + 2);
}

using Json = nlohmann::json;

ScopedToolResult error_result(std::string text) {
  ScopedToolResult out;
  out.text = std::move(text);
  out.is_error = true;
  return out;
}

std::string call_error(std::string_view name, const AppError& error) {
  return fmt::format("Error calling \"{}\": {}", name, error.what());
}

// The failure flag, the image split and the fenced text of a result value.
ScopedToolResult processed(const Json& result, std::string_view label) {
  ScopedToolResult out;
  // Judged on the whole result, before the images are split off for the text below.
  out.is_error = chat::result_is_failure(result);
  auto [stripped, images] = orchestrator::split_tool_result_images(result);
  out.image_urls = std::move(images);
  out.text = wrap_tool_result(label, tool_result_text(stripped));
  return out;
}

// The item ids of a user server's result: its "structuredContent" when that finds any, else
// the whole result.
std::vector<std::string> user_payload_ids(const Json& result) {
  if (result.is_object()) {
    if (const auto it = result.find("structuredContent"); it != result.end()) {
      // Finding no ids here is not final: the search falls through to the whole result, so ids
      // placed outside the structured part are still found.
      auto ids = walk_item_ids_from_result(*it);
      if (!ids.empty()) return ids;
    }
  }
  return walk_item_ids_from_result(result);
}

std::string quoted_names(const std::vector<mcp_client::McpTool>& tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(tools[i].name);
  }
  return out + "]";
}

// Binds the arguments to the project, takes the board lock if the call writes there, runs it under
// the worker's region and reads ids from a successful answer. A refused binding returns before any
// lock is taken.
ScopedToolResult run_builtin(const llm::ToolCall& call, const AgentToolTarget& target,
                             std::string_view project_id, std::uint64_t generation,
                             const RegionContext& region, const CancelToken& cancel) {
  auto bound = bind_worker_project(call.arguments.value(), project_id);
  if (!bound) return error_result(bound.error().what());
  // Worked out before the call, because the bound arguments it inspects are moved away there. A
  // tool named "update_styles" never takes the lock, whatever the two checks would say.
  const bool board_write =
      target.tool != "update_styles" &&
      (is_node_write(target.server, target.tool) ||
       native_moodboard_call(target.server, target.tool, *bound));
  // Held over the call and the processing of its result, released on every way out.
  std::unique_lock<board::SequenceLock> lock(board::board_write_lock(), std::defer_lock);
  if (board_write) lock.lock();
  std::expected<Json, AppError> result = [&] {
    // Three cases: no region context sets no scope, a context holding a region sets that region,
    // and a context holding none sets an explicit "without region". The scope lives inside this
    // lambda, so it covers the call and ends before the result is processed.
    std::optional<moodboard_templates::WorkerRegionScope> scope;
    if (region) {
      scope.emplace(*region ? moodboard_templates::WorkerRegion::region(**region)
                            : moodboard_templates::WorkerRegion::without_region());
    }
    return first_party_mcp::call_tool_at_with_design_context(
        target.server, target.tool, std::move(*bound), generation, std::nullopt, cancel);
  }();
  if (!result) return error_result(call_error(call.name, result.error()));
  const Json& value = *result;
  const bool failed = chat::result_is_failure(value);
  std::vector<std::string> created;
  std::vector<std::string> workflow;
  std::optional<std::string> reported;
  std::vector<std::string> payload;
  // A failed result keeps its text and error flag but yields no ids, so nothing is credited to the
  // worker for it. The created, workflow and reported ids come from "structuredContent" alone; the
  // payload ids come from the whole value.
  if (!failed) {
    if (value.is_object()) {
      if (const auto it = value.find("structuredContent"); it != value.end()) {
        created = created_node_ids(target.server, target.tool, *it);
        workflow = workflow_write_node_ids(target.server, target.tool, *it);
        reported = surface_item_id_from_result(target.server, target.tool, *it);
      }
    }
    payload = walk_ids_from_tool_payload(value);
  }
  ScopedToolResult out = processed(value, target.server);
  out.created_ids = std::move(created);
  out.workflow_ids = std::move(workflow);
  out.reported_item_id = std::move(reported);
  out.payload_ids = std::move(payload);
  return out;
}

// Calls the tool over the pooled session at the epoch stored in the route. The answer may be a
// restart notice instead of a result; the call is then repeated once, provided the restarted
// server still offers the tool. Errors name the tool in its namespaced form, not as the model
// spelled it.
ScopedToolResult run_pooled(const llm::ToolCall& call, const AgentToolTarget& target,
                            const CancelToken& cancel, const mcp_client::McpClient& mcp) {
  const PooledTransport& pooled = *target.pooled;
  const std::string name = orchestrator::namespace_tool_name(target.server, target.tool);
  const auto attempt = [&] {
    return mcp.call_tool_at_epoch(target.server, pooled.transport, pooled.epoch, target.tool,
                                  call.arguments, target.token, cancel);
  };
  auto answer = attempt();
  if (!answer) return error_result(call_error(name, answer.error()));
  if (const auto* notice = std::get_if<mcp_client::McpRestartNotice>(&*answer)) {
    // Compared with the bare tool name, since the notice lists the server's own names without a
    // namespace prefix.
    const bool still_offered = std::ranges::any_of(
        notice->tools, [&](const mcp_client::McpTool& t) { return t.name == target.tool; });
    if (!still_offered) {
      log::logger("zorv_lib::subagents")
          ->warn("design session: MCP server \"{}\" restarted with a different tool set: "
                 "\"{}\" is gone (now advertises {})",
                 target.server, target.tool, quoted_names(notice->tools));
      return error_result(tool_no_longer_available_error(name, target.server));
    }
    answer = attempt();
    if (!answer) return error_result(call_error(name, answer.error()));
    // A second notice ends the call with an error, which caps it at two attempts even if the
    // server keeps restarting.
    if (std::holds_alternative<mcp_client::McpRestartNotice>(*answer)) {
      return error_result(fmt::format(
          "Error calling \"{}\": stdio session for \"{}\" respawned twice serving one call", name,
          target.server));
    }
  }
  // std::get throws when the variant holds another alternative, so the notices have to be dealt
  // with before this line.
  const Json& value = std::get<types::FreeJson>(*answer).value();
  ScopedToolResult out = processed(value, target.server);
  out.payload_ids = user_payload_ids(value);
  return out;
}

bool http_scheme(std::string_view url) {
  const auto lowered = text::to_ascii_lowercase(url.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

// Sends "tools/call" straight to the route's address, for user servers without a pooled session.
// Both address checks come before the request, so an empty or non-web address fails without any
// network traffic.
ScopedToolResult run_direct(const llm::ToolCall& call, const AgentToolTarget& target,
                            const CancelToken& cancel, const mcp_client::McpClient& mcp) {
  const std::string_view url = text::trim(target.url);
  if (url.empty()) {
    return error_result(
        call_error(call.name, AppError(app_error::McpUnreachable{"empty MCP server URL"})));
  }
  // Only a web address is ever handed to the HTTP client, never a file: or ftp: one.
  if (!http_scheme(url)) {
    return error_result(call_error(
        call.name, AppError(app_error::McpUnreachable{"unsupported MCP server URL scheme"})));
  }
  Json params = {{"name", target.tool}, {"arguments", call.arguments.value()}};
  auto result =
      mcp.rpc(url, target.token, {}, "tools/call", types::FreeJson(std::move(params)), cancel);
  if (!result) return error_result(call_error(call.name, result.error()));
  const Json& value = result->value();
  // Only a JSON true counts here: the string "true" or the number 1 does not match. The contains
  // test must come first, because operator[] on a const object requires the key to exist.
  if (value.is_object() && value.contains("isError") && value["isError"] == true) {
    // The server's own first text becomes the error detail, limited through truncate with 300.
    // With an empty "content" array, or a first text that is no string, the detail is "tool call
    // failed".
    const Json::json_pointer first_text("/content/0/text");
    const Json* shown = value.contains(first_text) ? &value.at(first_text) : nullptr;
    const std::string detail =
        shown != nullptr && shown->is_string() ? shown->get<std::string>() : "tool call failed";
    return error_result(call_error(
        call.name, AppError(app_error::McpProtocol{mcp_client::truncate(detail, 300)})));
  }
  ScopedToolResult out = processed(value, target.server);
  out.payload_ids = user_payload_ids(value);
  return out;
}

}  // namespace

ScopedToolResult execute_agent_tool_scoped(const llm::ToolCall& call,
                                           const AgentToolTarget& target,
                                           std::string_view project_id, std::uint64_t generation,
                                           const RegionContext& region,
                                           const CancelToken& cancel) {
  // Empty services make the full overload fall back to the built-in connectors and the shared
  // custom client.
  return execute_agent_tool_scoped(call, target, project_id, generation, region, cancel,
                                   agent::ToolSurfaceServices{});
}

ScopedToolResult execute_agent_tool_scoped(const llm::ToolCall& call,
                                           const AgentToolTarget& target,
                                           std::string_view project_id, std::uint64_t generation,
                                           const RegionContext& region, const CancelToken& cancel,
                                           const agent::ToolSurfaceServices& services) {
  const std::string& server = target.server;
  // Tested ahead of the built-in check, so these ids take the connector path in any case. Their
  // arguments are passed on without project binding, and their results carry no item ids.
  if (research::is_fastmoss_id(server) || research::is_monid_id(server)) {
    const auto connectors =
        services.research ? services.research : research::builtin_connectors();
    const bool shop = research::is_fastmoss_id(server);
    const Json args = call.arguments.value();
    auto result = shop ? connectors->call_shop_tool(target.tool, args, generation, cancel)
                       : connectors->call_social_tool(target.tool, args, generation, cancel);
    if (!result) {
      return error_result(fmt::format("Error calling {} research \"{}\": {}",
                                      shop ? "shop" : "social", target.tool,
                                      result.error().what()));
    }
    return processed(*result, shop ? std::string_view("zorv-shop") : std::string_view(server));
  }
  if (first_party_mcp::is_builtin(server)) {
    return run_builtin(call, target, project_id, generation, region, cancel);
  }
  const auto mcp = services.mcp ? services.mcp : mcp_custom::custom_mcp_client();
  // Arguments for user servers go out as the model gave them; the project binding applies to
  // built-in servers.
  if (target.pooled) return run_pooled(call, target, cancel, *mcp);
  return run_direct(call, target, cancel, *mcp);
}

bool withheld_from_subagents(std::string_view tool) {
  return std::ranges::find(kWithheld, tool) != kWithheld.end();
}

// Tries the exact offered name first, then the bare tool name, then the part after the last "__".
// So "other__get_x" can still reach a route whose tool is "get_x". The result points into
// `targets` and is valid only while that entry stays; it is null when nothing matches.
const AgentToolTarget* resolve_agent_tool(const AgentToolTargets& targets,
                                          std::string_view called) {
  if (const auto it = targets.find(std::string(called)); it != targets.end()) return &it->second;
  // The whole name and the tail are looked for in one pass; a route of the whole name wins.
  const auto at = called.rfind("__");
  // A name ending in the separator has no tail: for "a__" the separator is at 1, and 1 + 2 is not
  // below the size of 3.
  const bool has_tail = at != std::string_view::npos && at + 2 < called.size();
  const std::string_view tail = has_tail ? called.substr(at + 2) : std::string_view();
  const AgentToolTarget* whole_hit = nullptr;
  const AgentToolTarget* tail_hit = nullptr;
  const auto better = [](const AgentToolTarget* best, const AgentToolTarget& t) {
    // Strictly lower, so of two servers with equal rank the one met first in the iteration stays.
    return best == nullptr || server_rank(t.server) < server_rank(best->server);
  };
  for (const auto& [name, target] : targets) {
    if (target.tool == called) {
      if (better(whole_hit, target)) whole_hit = &target;
    } else if (has_tail && whole_hit == nullptr && target.tool == tail) {
      if (better(tail_hit, target)) tail_hit = &target;
    }
  }
  return whole_hit != nullptr ? whole_hit : tail_hit;
}

// Returns a copy of the arguments with "fileId" set to the worker's project, or an error when they
// name another one. The caller's arguments stay untouched, which lets ProjectReadRecovery use this
// purely as a check.
std::expected<nlohmann::json, AppError> bind_worker_project(const nlohmann::json& args,
                                                            std::string_view project_id) {
  if (!args.is_object()) {
    return std::unexpected(AppError::config("The action needs a valid request. Please retry."));
  }
  for (const auto key : kProjectKeys) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    const auto named = text::trim(it->get_ref<const std::string&>());
    // A blank value counts as omitted. For project "p1", " p1 " passes after trimming, while "p2"
    // is refused with a text that tells the model how to correct the call.
    if (!named.empty() && named != project_id) {
      return std::unexpected(AppError::config(fmt::format(
          "This worker is assigned to project {}. Use that project ID for fileId or projectId, "
          "or omit the project field. Frame and item IDs belong in nodeId, never fileId. Other "
          "project targets are not allowed.",
          project_id)));
    }
  }
  auto bound = args;
  // Written even when the call named no project, so the built-in tool receives the exact id rather
  // than a padded or missing one.
  bound["fileId"] = std::string(project_id);
  return bound;
}

std::string unroutable_tool_message(std::string_view called) {
  const auto tail = tail_of(called);
  // Checked by tail, so "srv__execute" gets the withheld message just as "execute" does. Other
  // names are quoted in full, prefix included.
  if (withheld_from_subagents(tail)) {
    return fmt::format(
        "Error: \"{}\" is not available inside a design session: it is withheld from spawned "
        "sub-agents (the orchestrator above you may call it, you cannot). Do the work directly "
        "with your own project tools.",
        tail);
  }
  return fmt::format("Error: no enabled MCP server provides the tool \"{}\".", called);
}

std::string tool_no_longer_available_error(std::string_view offered_name,
                                           std::string_view server_id) {
  return fmt::format(
      "Error: the tool \"{}\" is no longer available: the MCP server \"{}\" restarted with a "
      "different tool set. Do not retry it; work with the tools the server advertises now.",
      offered_name, server_id);
}

// Grants one batch of reads, all or nothing: each call must resolve to a built-in, non-mutating
// tool and fit the worker's project. An empty batch is refused, as is any batch while not armed or
// after one was granted.
bool ProjectReadRecovery::allow(const std::vector<llm::ToolCall>& calls,
                                const AgentToolTargets& targets, std::string_view project_id) {
  if (calls.empty() || !armed || used) return false;
  for (const auto& call : calls) {
    const auto* target = resolve_agent_tool(targets, call.name);
    if (target == nullptr || !first_party_mcp::is_builtin(target->server)) return false;
    if (!first_party_mcp::is_nonmutating_tool(target->server, target->tool)) return false;
    if (!bind_worker_project(call.arguments.value(), project_id)) return false;
  }
  // Set only after the whole batch has passed, so a refused batch does not use up the single
  // grant.
  used = true;
  return true;
}

}  // namespace zorv::subagents
