#pragma once
// zorv::subagents roles: a sub-agent's role (the page it works on) normalised, the session's tool
// set narrowed to what one role or the review agent may use, and the texts that frame a worker:
// its system prompt, the review agent's, the project guidance block and the task wrapper. Pure
// apart from registry_text, which builds its map once per process; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "subagents/team_records.hpp"
#include "subagents/tool_set.hpp"

namespace zorv::subagents {

// Trimmed and ASCII lower-cased; "design", "layout" and "board" all give "board".
std::string pipeline_role(std::string_view role);
// The one-line focus of a role (trimmed and lowered, without pipeline_role's mapping).
std::string_view role_focus(std::string_view role);

// The subset one role may use; definitions keep their input order, the split flag is copied.
SharedTools tools_for_role(const SharedTools& shared, std::string_view role);
// Read-only built-in tools and the three long-running Explore reads.
SharedTools read_only_tools(const SharedTools& shared);

std::string subagent_system_prompt(const AgentSpec& spec, const std::vector<std::string>& claimed,
                                   const std::vector<std::string>& guidelines, bool has_tools);
std::string reviewer_system_prompt(bool has_tools);
std::string task_wrapper(const AgentSpec& spec, const std::vector<std::string>& node_names);
std::string worker_project_guidance(std::string_view project_id,
                                    const std::optional<Region>& region);

// The first character through its full upper-case mapping; the rest unchanged.
std::string capitalize(std::string_view word);
// The "text" of the embedded registry artifact `key` (stored untrimmed; blank texts are absent).
std::optional<std::string> registry_text(std::string_view key);
// The id -> text map registry_text builds from raw artifacts; of two with one id the first wins.
std::unordered_map<std::string, std::string> registry_texts(
    const std::vector<nlohmann::json>& artifacts);

}  // namespace zorv::subagents
