#pragma once
// The plug-ins folder reader: lists the plug-ins on disk under "<data root>/plugins", each
// folder with a readable "plugin.json" manifest, and reads one plug-in's skill documents
// ("skills/<skill>/SKILL.md"). Reads only; applies no enablement filter. Any thread; blocks on
// file input.
//
// Only regular files are read, at most kMaxReadBytes of each, so that a named pipe or a huge file
// can neither block nor exhaust a caller. Skill folders and documents are read only while their
// canonical path stays inside the plug-in's folder: a link cannot make another file of the user
// a skill.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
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

// One skill document as the front end shows it.
struct PluginSkillDoc {
  std::string name;
  std::string description;
  std::string prompt;
};

// A skill document split into its front-matter values and its body.
struct SkillMarkdown {
  std::string name;
  std::string description;
  std::string body;
};

// The most bytes read of one manifest or skill document. A larger manifest is malformed; a
// larger skill document is read up to this size and its prompt carries the truncation note.
inline constexpr std::size_t kMaxReadBytes = 1 << 20;
// The longest prompt body, in bytes of UTF-8, before the truncation note.
inline constexpr std::size_t kMaxPromptBytes = 4000;

// "<data root>/plugins".
std::filesystem::path plugins_folder();

// Every plug-in folder under `plugins_dir` whose manifest reads, sorted by id (byte order).
// Never fails: a missing or unlistable folder gives an empty list; a malformed manifest is
// logged ("skipping malformed plugin manifest {}: {}") and skipped.
std::vector<PluginInfo> scan_plugins(const std::filesystem::path& plugins_dir);

// The skill documents of the plug-in at `plugin_path`, sorted by name (byte order, stable).
// Fails with a text: the system's text when either path cannot be resolved, or "refusing to read
// skills outside the plugins dir: {}" when the plug-in's canonical path is not inside the
// canonical `plugins_dir` (which itself passes). No skills folder: an empty list. A skill that
// cannot be read, or that leaves the plug-in's folder, is logged ("skipping unreadable skill file
// {}: {}") and skipped.
[[nodiscard]] std::expected<std::vector<PluginSkillDoc>, std::string> read_plugin_skills(
    const std::filesystem::path& plugin_path, const std::filesystem::path& plugins_dir);

// Splits a skill document: an optional front matter between a first line of "---" and the next
// line that starts with "---", whose "name:" and "description:" lines (exact, lower case, at
// the start of the line) give values without surrounding quotes; `folder_name` and "" where
// they give none. Without a closing line the whole trimmed text is the body.
SkillMarkdown parse_skill_markdown(std::string_view text, std::string_view folder_name);

}  // namespace zorv::plugins

template <> struct zorv::json::Describe<zorv::plugins::PluginInfo> {
  using T = zorv::plugins::PluginInfo;
  static constexpr std::string_view name = "PluginInfo";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("version", &T::version),
      field("description", &T::description), field("skills", &T::skills),
      field("commands", &T::commands), field("hooks", &T::hooks),
      field("mcpServers", &T::mcp_servers), field("path", &T::path));
};

template <> struct zorv::json::Describe<zorv::plugins::PluginSkillDoc> {
  using T = zorv::plugins::PluginSkillDoc;
  static constexpr std::string_view name = "PluginSkillDoc";
  static constexpr auto fields = ::zorv::json::field_table(
      field("name", &T::name), field("description", &T::description), field("prompt", &T::prompt));
};
