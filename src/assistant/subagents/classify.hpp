#pragma once
// zorv::subagents classify: what one call of a built-in tool does to the board and the project's
// pages: whether it reads or writes board nodes and which, which ids it created or wired, which
// page ("surface") and item it addresses, and the item ids any tool result mentions. Server and
// tool names are whole, case-sensitive names; anything not listed gives the negative answer. The
// main agent's action events and the sub-agents' tool loops read calls through these alike.
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::subagents {

bool is_node_read(std::string_view server, std::string_view tool);
bool is_node_write(std::string_view server, std::string_view tool);
// "assets", "brain", "explore", "looks", "shotlist" or "planner".
std::optional<std::string> tool_surface(std::string_view server, std::string_view tool);

// The item a call addresses, from its arguments / from its structured result (a brain entity is
// "{kind}:{entityId}", kind "client" when none is given).
std::optional<std::string> surface_item_id(std::string_view server, std::string_view tool,
                                           const nlohmann::json& args);
std::optional<std::string> surface_item_id_from_result(std::string_view server,
                                                       std::string_view tool,
                                                       const nlohmann::json& structured);

// Node ids in argument order, duplicates kept. Reads drop a "nodeId" of exactly "root".
std::vector<std::string> read_node_ids(std::string_view server, std::string_view tool,
                                       const nlohmann::json& args);
std::vector<std::string> target_node_ids(std::string_view server, std::string_view tool,
                                         const nlohmann::json& args);
// Ids a call created / node-graph ids it wrote, from its structured result.
std::vector<std::string> created_node_ids(std::string_view server, std::string_view tool,
                                          const nlohmann::json& structured);
std::vector<std::string> workflow_write_node_ids(std::string_view server, std::string_view tool,
                                                 const nlohmann::json& structured);

// Item ids named at the top of a result object and in its listed arrays (one level down, never
// deeper), trimmed, first occurrence kept.
std::vector<std::string> walk_item_ids_from_result(const nlohmann::json& value);
// The walk of "structuredContent" when it finds anything, else of the whole result.
std::vector<std::string> walk_ids_from_tool_payload(const nlohmann::json& payload);
// Two or more ids: "itemIds" set to them, and "itemId" to the first unless already a string.
nlohmann::json with_walk_ids(nlohmann::json payload, const std::vector<std::string>& ids);

// A native moodboard layout run (organize_board of zorv-canvas with a "templateId"), which holds
// the board write lock like a node write.
bool native_moodboard_call(std::string_view server, std::string_view tool,
                           const nlohmann::json& args);

// The string elements of an array value / the string member `key` of each object element; any
// other shape gives an empty list.
std::vector<std::string> string_list(const nlohmann::json& value);
std::vector<std::string> member_string_list(const nlohmann::json& value, std::string_view key);

}  // namespace zorv::subagents
