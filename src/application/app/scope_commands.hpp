#pragma once
// Handlers of the scope editor's commands: scopes_list_cmd, scope_tool_names_cmd,
// scope_update_cmd and scope_reset_cmd. Call register_scope_commands once at start-up, before
// the first command is dispatched. Errors reach the caller as AppError objects; a `scope`
// argument its reader refuses is an invalid-argument rejection.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zorv::scopes {
struct Scope;
}

namespace zorv::app {

class Dispatcher;

// Array of ScopeSummary objects.
nlohmann::ordered_json scopes_list_cmd();
// Sorted array of tool names.
nlohmann::ordered_json scope_tool_names_cmd();
// Saves the scope's overlay and answers the Scope as stored; throws AppError.
nlohmann::ordered_json scope_update_cmd(const scopes::Scope& scope);
// null; throws AppError.
nlohmann::ordered_json scope_reset_cmd(const std::string& scope_id);

void register_scope_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
