#pragma once
// The planner tools of the design server: create_planned_post, update_planned_post,
// list_planned_posts and set_planned_status, and the rules every planner and carousel tool
// shares (a project's organisation, an asset named by the model, one post of the project, the
// project's posts out of the organisation's list). Handlers run on the dispatcher's blocking
// pool; any thread; no state and no lock of their own (planner::upsert and planner::set_status
// take the store's locks). Failures throw AppError.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "planner/planner.hpp"

namespace zorv::looks {

// The organisation id of the project's registry row. Throws get_project's error (404), and
// Client 400 "This file isn't in a workspace - planned posts live on the workspace calendar."
// for a project outside every organisation.
std::string planner_org(std::string_view project_id);

// The first of the project's assets (registry::list_project_assets order) whose file name is
// `name` byte for byte (no trimming, case counts). Client 404 "No asset named \"<name>\" in this
// file - list_assets shows filenames." when none is; the listing's error unchanged.
struct PlannerAsset {
  std::string filename;
  std::string path;
};
PlannerAsset planner_asset(std::string_view project_id, std::string_view name);

// The organisation's first post with this id that belongs to the project (both compared byte for
// byte). Client 404 "Planned post \"<id>\" not found for this file - call list_planned_posts for
// the ids." otherwise, also when the id belongs to another project; planner::list's error
// unchanged.
planner::PlannedPost planner_post_for_project(std::string_view org_id, std::string_view project_id,
                                              std::string_view post_id);

// The posts whose `project_id` is the project's id byte for byte, in their order.
std::vector<planner::PlannedPost> project_posts(const std::vector<planner::PlannedPost>& posts,
                                                std::string_view project_id);

// create_planned_post: every argument checked before anything is written, then one
// planner::upsert. Answers {date, fileId, note, orgId, platform, postId, status, time}; postId is
// null when the store's answer holds no post this call could have written.
nlohmann::json h_create_planned_post(const nlohmann::json& args);

// update_planned_post: the post found, date, platform, caption and the asset applied in that
// order, then one planner::upsert of the changed copy. Answers {changed, fileId, post, postId}.
nlohmann::json h_update_planned_post(const nlohmann::json& args);

// list_planned_posts: the project's posts in the organisation's order, {count, fileId, posts};
// a project outside every organisation, or a calendar that cannot be read, lists none.
nlohmann::json h_list_planned_posts(const nlohmann::json& args);

// set_planned_status: post id, status, the organisation, then planner::set_status, which
// changes the post's status and nothing else under the store's locks. Answers {fileId, postId,
// status}.
nlohmann::json h_set_planned_status(const nlohmann::json& args);

}  // namespace zorv::looks
