#pragma once
// The skill and workflow configuration records of the settings file: installed skills, skills the
// user wrote, named workflow files and the per-workspace powers (skills, MCP servers and disabled
// plugins of one workspace). Stored data only: the back end copies these records with the settings
// and reads the skills where its skill tools and prompt assembly say; nothing here acts on them.
//
// Read and written through zorv::json with the same rules as the MCP records (mcp_config.hpp).
// Note the spellings: `InstalledSkill` has `system_prompt`, `CustomSkill` has `systemPrompt`.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "types/mcp_config.hpp"

namespace zorv::types {

struct InstalledSkill {
  std::string id;
  std::string version;
  bool enabled = false;
  std::string installed_at;
  std::optional<std::string> system_prompt;  // empty or blank text counts as no body
  std::optional<std::string> name;           // empty or blank text counts as no title
  bool operator==(const InstalledSkill&) const = default;
};

struct CustomSkill {
  std::string id;
  std::string name;
  std::string tagline;  // "" when the key is missing
  std::string system_prompt;  // JSON key "systemPrompt"
  std::string created_at;
  bool operator==(const CustomSkill&) const = default;
};

struct WorkflowEntry {
  std::string name;
  std::string path;
  bool operator==(const WorkflowEntry&) const = default;
};

struct WorkspacePowers {
  std::vector<InstalledSkill> installed_skills;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<std::string> disabled_plugins;
  bool operator==(const WorkspacePowers&) const = default;
};

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::InstalledSkill> {
  using T = zorv::types::InstalledSkill;
  static constexpr std::string_view name = "InstalledSkill";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("version", &T::version), field("enabled", &T::enabled),
      field("installed_at", &T::installed_at), field("system_prompt", &T::system_prompt),
      field("name", &T::name));
};

template <> struct zorv::json::Describe<zorv::types::CustomSkill> {
  using T = zorv::types::CustomSkill;
  static constexpr std::string_view name = "CustomSkill";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("tagline", &T::tagline, Default()),
      field("systemPrompt", &T::system_prompt), field("created_at", &T::created_at));
};

template <> struct zorv::json::Describe<zorv::types::WorkflowEntry> {
  using T = zorv::types::WorkflowEntry;
  static constexpr std::string_view name = "WorkflowEntry";
  static constexpr auto fields = ::zorv::json::field_table(field("name", &T::name), field("path", &T::path));
};

template <> struct zorv::json::Describe<zorv::types::WorkspacePowers> {
  using T = zorv::types::WorkspacePowers;
  static constexpr std::string_view name = "WorkspacePowers";
  static constexpr auto fields = ::zorv::json::field_table(
      field("installed_skills", &T::installed_skills, Default()),
      field("mcp_servers", &T::mcp_servers, Default()),
      field("disabled_plugins", &T::disabled_plugins, Default()));
};
