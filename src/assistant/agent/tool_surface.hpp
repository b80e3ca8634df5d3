#pragma once
// The tools a turn offers before its first round, gathered from the MCP server entries of the
// settings: the built-in servers' implemented catalogs, the two research connectors and the
// user's own MCP servers, each tool under its model-facing name "mcp__<server>__<tool>" with the
// route the call takes, minus the tools the user switched off. Also the two web tools, the
// route of one server (`resolve_mcp_target_transport`) and the process-wide cache of the tool
// lists of user-configured servers with its refresh after a failed call.
//
// The cache's mutex is held for one lookup, copy or store, never while a server is asked. A C++
// mutex is not left unusable by a holder that failed, so every turn can use the cache. The cache
// forgets everything when the account generation moves, and a server whose route (address,
// transport, whether it sends a token) differs from the route its entry was listed over is
// listed again.
//
// Threads: any; gathering and refreshes block the calling thread while a server is asked.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "mcp_client/transport.hpp"
#include "orchestrator/turn.hpp"
#include "types/text_map.hpp"

namespace zorv::types {
struct McpServerConfig;
}
namespace zorv::mcp_client {
class McpClient;
}
namespace zorv::research {
class ResearchConnectors;
}

namespace zorv::agent {

// Where the calls of one server go: address, token and, for a user-configured server, its
// transport and the pool epoch it was resolved at.
struct McpTargetRoute {
  std::string url;
  std::optional<std::string> token;
  std::optional<mcp_client::ResolvedTransport> transport;
  mcp_client::McpPoolEpoch epoch = 0;
};

// What a cached tool list was listed over. The token itself is not kept, only whether there was
// one.
struct McpListingRoute {
  std::string url;
  std::optional<mcp_client::ResolvedTransport> transport;
  bool has_token = false;
  bool operator==(const McpListingRoute&) const = default;
};
McpListingRoute listing_route(const McpTargetRoute& route);
McpListingRoute listing_route(const orchestrator::McpToolTarget& target);

// The tool lists of user-configured servers, by server id.
class McpToolsCache {
 public:
  // `generation` reads the current account generation (empty: the account boundary's).
  explicit McpToolsCache(std::function<std::uint64_t()> generation = {});

  // The current account generation, as the cache reads it.
  std::uint64_t generation() const;

  // A copy of the server's list when it was listed over `route`.
  std::optional<std::vector<mcp_client::McpTool>> find(std::string_view server_id,
                                                       const McpListingRoute& route);

  struct Stored {
    bool stored = false;  // false: the generation moved since the listing began
    std::optional<std::vector<mcp_client::McpTool>> previous;  // the entry it replaced
  };
  // Keeps `tools` as the server's list, listed over `route` while the account generation was
  // `generation`; dropped when that is no longer the current one.
  Stored store(std::string_view server_id, McpListingRoute route, std::uint64_t generation,
               std::vector<mcp_client::McpTool> tools);

  void remove(std::string_view server_id);

  // Whether the server's entry names `tool`; nothing when there is no entry.
  std::optional<bool> offers(std::string_view server_id, std::string_view tool);

 private:
  struct Entry {
    McpListingRoute route;
    std::vector<mcp_client::McpTool> tools;
  };
  void forget_other_generation(std::uint64_t current);  // with mutex_ held

  std::function<std::uint64_t()> generation_;
  std::mutex mutex_;
  std::uint64_t seen_generation_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide cache.
McpToolsCache& mcp_tools_cache();

// What gathering reaches. Empty members are the product's.
struct ToolSurfaceServices {
  std::shared_ptr<const mcp_client::McpClient> mcp;  // null: mcp_custom::custom_mcp_client()
  std::shared_ptr<const research::ResearchConnectors> research;  // null: builtin_connectors()
  // The settings' mcp_disabled_tools (default: read from the settings; unreadable settings
  // disable nothing).
  std::function<types::TextMap<std::vector<std::string>>()> disabled_tools;
  // A built-in server's implemented catalog (default: list_implemented_tools).
  std::function<std::expected<std::vector<mcp_client::McpTool>, AppError>(std::string_view)>
      builtin_tools;
  McpToolsCache* cache = nullptr;  // null: the process-wide cache
};

// The route of one server entry. Built-in servers and the research connectors get no transport
// and epoch; any other server the pool's current epoch and its resolved transport (an HTTP
// transport takes the call address in place of its own; an entry that cannot be resolved is HTTP
// to the call address without headers). Address and token come from the connectors'
// auth_for_call with the token stored for the server in the active workspace, trimmed.
McpTargetRoute resolve_mcp_target_transport(const types::McpServerConfig& server,
                                             const mcp_client::McpClient& mcp,
                                             const research::ResearchConnectors& research);

// Whether a gatherer leaves a listed tool out: disabled in the settings' mcp_disabled_tools, or,
// for a shop-research server id, video_detail_analysis and the extras hide_unseeded_extra hides.
bool mcp_tool_dropped(std::string_view server_id, std::string_view tool,
                      const types::TextMap<std::vector<std::string>>& disabled);

// The tool list and target map of the enabled servers, in server and catalog order. A server
// whose tools cannot be listed is logged and left out; a user-configured server is asked only
// when the cache has no list for it (the listing ends with `cancel`). Two tools with one
// model-facing name: the later one is kept (its definition at the later place) and a warning is
// logged.
orchestrator::TurnTools gather_mcp_tools(std::span<const types::McpServerConfig> servers,
                                         const ToolSurfaceServices& services = {},
                                         const CancelToken& cancel = CancelToken::never());

// The product's gathering of a turn: the settings' mcp_servers through gather_mcp_tools.
// Unreadable settings give no tools (logged).
std::function<orchestrator::TurnTools(const orchestrator::TurnInputs&, const CancelToken&)>
settings_tool_gatherer(ToolSurfaceServices services = {});

// Add "web_search" (then "read_page") on the server "zorv-web" at the end of the list, unless the
// map already holds that name.
void inject_web_search_tool(orchestrator::TurnTools& tools);
void inject_read_page_tool(orchestrator::TurnTools& tools);

// The names one list has and the other has not, each sorted by bytes, without repeats.
struct ToolSetDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};
// Nothing when both lists name the same tools.
std::optional<ToolSetDiff> diff_tool_sets(std::span<const mcp_client::McpTool> cached,
                                          std::span<const mcp_client::McpTool> fresh);

// Keeps a fresh list of the server (listed over `route` in account generation `generation`),
// logs a changed tool set, and answers nothing while the server still offers `tool`, else the
// text for the model that `model_name` is gone.
std::optional<std::string> tool_set_after_refresh(McpToolsCache& cache, std::string_view server_id,
                                                  const McpListingRoute& route,
                                                  std::uint64_t generation,
                                                  std::vector<mcp_client::McpTool> fresh,
                                                  std::string_view model_name,
                                                  std::string_view tool);

}  // namespace zorv::agent
