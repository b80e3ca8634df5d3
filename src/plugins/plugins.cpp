/*
 * Turns a folder of plug-in folders into a sorted list. Each subfolder's plugin.json is read
 * whole, parsed into a private manifest type through its Describe table, then moved into a
 * PluginInfo that takes its id and path from the disk. A manifest that fails to open or parse
 * costs only its own entry. No state is kept between calls, so each scan reads the disk afresh.
 */
#include "plugins/plugins.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::plugins {

namespace {

// What plugin.json holds; the folder name and path come from the listing.
struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> skills;
  std::vector<std::string> commands;
  std::vector<std::string> hooks;
  std::vector<types::McpServerConfig> mcp_servers;
};

// Decodes and re-encodes one code point at a time; next_code_point moves pos forward, which ends
// the loop.
std::string plugin_lossy_text(const std::filesystem::path& p) {
  const std::string raw = p.string();
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) text::append_utf8(out, text::next_code_point(raw, pos));
  return out;
}

}  // namespace

}  // namespace zorv::plugins

// Stands outside the unnamed namespace because a specialisation must sit in a namespace enclosing
// its template, and before scan_plugins, whose from_text call needs it. Only "name" goes without
// KeyDefault.
template <> struct zorv::json::Describe<zorv::plugins::PluginManifest> {
  using T = zorv::plugins::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("version", &T::version, KeyDefault()),
      field("description", &T::description, KeyDefault()),
      field("skills", &T::skills, KeyDefault()),
      field("commands", &T::commands, KeyDefault()),
      field("hooks", &T::hooks, KeyDefault()),
      field("mcpServers", &T::mcp_servers, KeyDefault()));
};

namespace zorv::plugins {

std::filesystem::path plugins_folder() { return fsutil::data_root() / "plugins"; }

std::vector<PluginInfo> scan_plugins(const std::filesystem::path& plugins_dir) {
  std::vector<PluginInfo> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(plugins_dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path entry = it->path();
    std::error_code sec;
    // A separate error code keeps a failed check on one entry from ending the listing. Links to
    // folders count, as is_directory follows them.
    if (!std::filesystem::is_directory(entry, sec)) continue;
    const std::filesystem::path manifest_path = entry / "plugin.json";
    if (!std::filesystem::is_regular_file(manifest_path, sec)) continue;
    std::ifstream in(manifest_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    std::optional<PluginManifest> manifest;
    // A failed open sets failbit without eofbit and lands here; an empty file goes on to the
    // parser.
    if (!in.good() && !in.eof()) {
      error = std::error_code(errno, std::generic_category()).message();
    } else if (auto read = json::from_text<PluginManifest>(bytes)) {
      manifest = std::move(*read);
    } else {
      error = read.error().message();
    }
    if (!manifest) {
      log::logger("zorv_lib::plugins")
          ->warn("skipping malformed plugin manifest {}: {}", manifest_path.string(), error);
      continue;
    }
    PluginInfo info;
    info.id = plugin_lossy_text(entry.filename());
    info.name = std::move(manifest->name);
    info.version = std::move(manifest->version);
    info.description = std::move(manifest->description);
    info.skills = std::move(manifest->skills);
    info.commands = std::move(manifest->commands);
    info.hooks = std::move(manifest->hooks);
    info.mcp_servers = std::move(manifest->mcp_servers);
    info.path = plugin_lossy_text(entry);
    out.push_back(std::move(info));
  }
  // Directory order is unspecified, so sorting makes the result repeatable. Bytes compare, so
  // "Zeta" precedes "alpha".
  std::stable_sort(out.begin(), out.end(),
                   [](const PluginInfo& a, const PluginInfo& b) { return a.id < b.id; });
  return out;
}

}  // namespace zorv::plugins
