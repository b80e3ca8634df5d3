#pragma once
// zorv::scopes questions asked of a scope's overlay: may a tool run there (tool_permitted, asked
// before every tool call of a scoped agent turn), which secret namespaces the agent is told it
// may read, the tool names an overlay can name, and the list of every scope for the scope
// editor. Everything reads the data root of fsutil::data_root().
//
// Nothing here fails: a scope whose overlay cannot be read gets the fail-closed overlay of
// scope_overlay.hpp; a registry or tool catalog that cannot be read contributes nothing.
// Threads: any thread; the only shared state is the overlay cache.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::scopes {

// One row of the scope list.
struct ScopeSummary {
  std::string id;
  ScopeKind kind = ScopeKind::project;
  std::string name;
  ScopeOverlays overlays;
  bool persisted = false;  // an overlay file exists, whether or not it parsed
};

// Tools of the built-in server over user-granted folders share this name prefix.
inline constexpr std::string_view kFsToolPrefix = "mcp__zorv-fs__";
// The one folder tool that the read-only switch refuses.
inline constexpr std::string_view kFsWriteTool = "mcp__zorv-fs__fs_write";

// `tool` is the model-facing name; `write` is true unless the calling turn classified the call
// as read-only (ignored for the folder tools, which are classed by name). Precedence: overlay
// file required (folder tools only), read-only, deny-list, allow-list, permit.
bool tool_permitted(std::string_view scope_id, std::string_view tool, bool write);

// The scope's own namespace ("workspace" for the home scope, else its id), then the overlay's
// keychain namespaces in order, each once.
std::vector<std::string> readable_namespaces(const Scope& scope);

// "mcp__<server>__<tool>" for every implemented built-in tool, "web_search" and "read_page",
// sorted byte-wise (repeats kept).
std::vector<std::string> registry_tool_names();

// Home, then every client, talent and project of the registry (any organisation), then every
// overlay file of a scope not listed yet, named "(deleted entity)". Overlays are read directly,
// bypassing the cache.
std::vector<ScopeSummary> list_scopes();

}  // namespace zorv::scopes

template <> struct zorv::json::Describe<zorv::scopes::ScopeSummary> {
  using T = zorv::scopes::ScopeSummary;
  static constexpr std::string_view name = "ScopeSummary";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("kind", &T::kind), field("name", &T::name),
      field("overlays", &T::overlays), field("persisted", &T::persisted));
};
