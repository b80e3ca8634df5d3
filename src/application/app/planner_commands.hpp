#pragma once
// Handlers of the planned-post commands: list_planned_cmd, upsert_planned_cmd,
// delete_planned_cmd and delete_planned_if_fingerprint_cmd, thin adapters over the content
// planner (planner/planner.hpp). They run as tasks on the worker pool. The two deletes open
// their guard (account-origin, project-origin) and hold its account write until the planner has
// answered; every listing they answer is made under a fresh hold of the planner lock, after any
// change, never while a planner write runs. Call once at start-up, before the first command is
// dispatched.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planner/planner.hpp"

namespace zorv::app {

class Dispatcher;

// The posts of a command's scope: the project's when `project_id` is not blank (trimmed), else
// the client's when `client_id` is not blank (trimmed), else the organisation's, with `org_id`
// exactly as given. The caller holds the planner lock. Throws the planner's AppError.
std::vector<planner::PlannedPost> planned_in_scope(std::string_view org_id,
                                                   const std::optional<std::string>& project_id,
                                                   const std::optional<std::string>& client_id);

void register_planner_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
