#pragma once
// The built-in tool servers that run inside the process (`BUILTIN_SERVERS`) and the class of each
// of their tools (`TOOL_SCOPES`), with the questions answered from those two tables.
// Constant data fixed at build time; every function is pure and safe on any thread. This area
// depends on the standard library only, so the settings and scope code can read the tables.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorv::first_party_mcp {

struct BuiltinServer {
  std::string_view id;
  std::string_view name;         // display name, written into the settings record
  std::string_view description;  // one line; not written into settings
};

inline constexpr std::array<BuiltinServer, 6> BUILTIN_SERVERS = {{
    {"zorv-design", "Zorv Design", "Board, Looks and comment tools for Zorv documents"},
    {"zorv-canvas", "Zorv Canvas", "Canvas state, layout snapshots and node export"},
    {"zorv-media", "Zorv Media", "Workspaces, techniques, models and asset intake"},
    {"zorv-cron", "Zorv Cron", "Durable cron jobs and background-job monitors"},
    {"zorv-fs", "Zorv Local Files", "Read and write inside user-granted folders"},
    {"zorv-apps", "Zorv Apps", "Running apps, Finder reveal, open-in-app and macOS Shortcuts"},
}};

// The class of a built-in tool. The order is part of the contract: the dispatcher holds the
// account write across every class below LongRunning.
enum class ToolScope : std::uint8_t { ReadOnly = 0, Mutating = 1, LongRunning = 2 };

struct ToolScopeRow {
  std::string_view server;
  std::string_view tool;
  ToolScope scope;
};

inline constexpr std::size_t kToolScopeRows = 156;

// Rows grouped by server in BUILTIN_SERVERS order; within a server, the order in which
// implemented_tools reports the tools. A (server, tool) pair occurs at most once.
extern const std::array<ToolScopeRow, kToolScopeRows> TOOL_SCOPES;

// True exactly for the six ids of BUILTIN_SERVERS (byte-exact, case-sensitive, not trimmed).
bool is_builtin(std::string_view server_id);

// The built-in server row of `server_id`, or nothing.
const BuiltinServer* builtin_server(std::string_view server_id);

// The class of the pair (first match in table order), or nothing when the pair has no row.
std::optional<ToolScope> tool_scope(std::string_view server_id, std::string_view tool);

// True for ReadOnly tools and for the three long-running Explore reads of zorv-media
// (explore_get, explore_deal, explore_search); false for everything else, unknown pairs included.
bool is_nonmutating_tool(std::string_view server_id, std::string_view tool);

// The tool names of the server's rows, in table order; empty for any other text. The views point
// into constant data.
std::vector<std::string_view> implemented_tools(std::string_view server_id);

// "builtin://" followed by the id: the url of a built-in server's settings record.
inline constexpr std::string_view kBuiltinUrlScheme = "builtin://";

}  // namespace zorv::first_party_mcp
