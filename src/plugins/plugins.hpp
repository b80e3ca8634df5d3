#pragma once
// The plug-ins folder reader: lists the plug-ins on disk under "<data root>/plugins", each
// folder with a readable "plugin.json" manifest. Reads only; applies no enablement filter.
// Any thread; blocks on file input.

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "types/mcp_config.hpp"

namespace zorv::plugins {

// One listed plug-in. `id` is the folder's name, `path` the folder as found while listing.
struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> skills;
  std::vector<std::string> commands;
  std::vector<std::string> hooks;
  std::vector<types::McpServerConfig> mcp_servers;  // key "mcpServers"
  std::string path;
};

// "<data root>/plugins".
std::filesystem::path plugins_folder();

// Every plug-in folder under `plugins_dir` whose manifest reads, sorted by id (byte order).
// Never fails: a missing or unlistable folder gives an empty list; a malformed manifest is
// logged ("skipping malformed plugin manifest {}: {}") and skipped.
std::vector<PluginInfo> scan_plugins(const std::filesystem::path& plugins_dir);

}  // namespace zorv::plugins

template <> struct zorv::json::Describe<zorv::plugins::PluginInfo> {
  using T = zorv::plugins::PluginInfo;
  static constexpr std::string_view name = "PluginInfo";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("version", &T::version),
      field("description", &T::description), field("skills", &T::skills),
      field("commands", &T::commands), field("hooks", &T::hooks),
      field("mcpServers", &T::mcp_servers), field("path", &T::path));
};
