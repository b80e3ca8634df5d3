#pragma once
// The dispatcher of the built-in tool servers: one call (server id, tool name, arguments) is
// checked against the server's catalog, counted, run by its handler under an account-scoped write
// for the expected generation (held for read-only and mutating tools, released before
// long-running ones) and answered as an MCP tool result. Every outcome for a known built-in server
// is a result value, the tool's own failures included; only an id that is not built-in fails.
//
// Handlers live with the areas that own them. Each handler family is a slot that its area fills
// at start-up with its handlers by name (`h_<tool>` or the exception names of the route table); a
// call whose family or handler is not installed answers handler_not_installed_text, and nothing
// runs.
//
// Threads: the dispatcher is synchronous and blocks for the handler's whole run, so it never
// runs on the event loop (checked in test builds); any other thread. Install families before the
// first call (tests may replace them between tests).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "moodboard_templates/region.hpp"
#include "orchestrator/design_model_context.hpp"

namespace zorv::first_party_mcp {

// Who serves a tool: the handler families, by the area that owns them.
enum class HandlerFamily : std::uint8_t {
  DesignCanvas,           // design documents and canvas inspection
  LooksPlannerCarousels,  // looks, shot lists, planner and carousels
  Exports,                // exports and reports
  MediaCatalogBrainCron,  // media, catalog, inspiration, brain and cron
  NodeGraphStores,        // board node graph, runs and stores
  LocalMachine,           // granted folders, apps and the local shell
  TemplatePacks,          // carousel template packs
  AgentSurface,           // registry, skills, proposals, teams, server lists, script, coding agent
};
inline constexpr std::size_t kHandlerFamilies = 8;

// What a handler receives besides its arguments.
enum class HandlerInputs : std::uint8_t {
  None,                  // no arguments at all
  Args,                  // the arguments object
  ArgsGeneration,        // ... and the expected account generation (long-running tools)
  ArgsGenerationDesign,  // ... and the design context as well (the agent-team tools)
};

// One row of the route table: which handler of which family serves (server, tool).
struct HandlerRoute {
  std::string_view server;
  std::string_view tool;
  HandlerFamily family;
  std::string_view handler;   // the handler's name within its family
  HandlerInputs inputs;
  std::optional<bool> flag;   // the write flag or add flag of a shared handler
  bool finished_result;       // the handler builds the finished tool result itself (zorv-fs)
};

// The route of the pair, or nullptr.
const HandlerRoute* handler_route(std::string_view server, std::string_view tool);

// One call as a handler sees it. `arguments` is null for handlers that take none; the
// generation and the design context are set only for the handlers whose route asks for them.
// `cancel` ends when the caller stops waiting (the call's time-out, the turn's stop): handlers
// that wait, poll or loop over many items check it there, and may end by its check() (answered
// as a stopped call, not as an internal failure). `worker_region` is the worker region state of
// the thread that called the dispatcher (moodboard_templates::with_worker_region): not a worker
// call unless a sub-agent's executor set it around the call.
struct HandlerInput {
  std::string_view server;
  std::string_view tool;
  const nlohmann::json* arguments = nullptr;
  std::optional<std::uint64_t> expected_generation;
  const std::optional<orchestrator::DesignModelContext>* design_context = nullptr;
  std::optional<bool> flag;
  CancelToken cancel;
  moodboard_templates::WorkerRegion worker_region;
};

// A handler: a JSON value (for finished-result handlers, the tool result), or an AppError
// returned or thrown. Any other exception counts as an internal failure of the tool.
using ToolHandler = std::function<std::expected<nlohmann::json, AppError>(const HandlerInput&)>;
using HandlerFamilyTable = std::unordered_map<std::string, ToolHandler>;

// Fills (or, with an empty table, empties) one family's slot.
void install_handler_family(HandlerFamily family, HandlerFamilyTable handlers);
// Empties every slot.
void reset_handler_families();

// "\"{tool}\" ({server}): the tool's handler is not installed in this process. Nothing was
// executed or changed."
std::string handler_not_installed_text(std::string_view server, std::string_view tool);
// The routed tools whose handler is not installed, as "{server}/{tool}" in the route table's
// order.
std::vector<std::string> tools_without_handler();

// The dispatcher. `arguments` is consumed (null becomes an empty object); `design_context`
// reaches only the agent-team tools; `cancel` reaches every handler. Fails only with Config
// "\"{server}\" is not a built-in MCP server".
[[nodiscard]] std::expected<nlohmann::json, AppError> call_tool_at_with_design_context(
    std::string_view server, std::string_view tool, nlohmann::json arguments,
    std::uint64_t expected_generation,
    std::optional<orchestrator::DesignModelContext> design_context,
    const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::first_party_mcp
