/*
 * Turns a tool call's JSON arguments into reads and writes of an organisation's calendar, limited
 * to the posts of one project. Each handler resolves the project first and answers with a JSON
 * object. Creating and updating build a whole post in memory and hand it to a single
 * planner::upsert, while a status change leaves both the read and the write to
 * planner::set_status. A refused argument throws before that write, so the calendar stays as it
 * was. Listing is the one handler that turns a failed calendar read into an empty answer.
 */
#include "looks/planner_tools.hpp"

#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "registry/assets.hpp"
#include "registry/projects.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "types/registry.hpp"

namespace zorv::looks {

// Named, so that the helpers stay apart from those of the area's other files in a unity batch.
namespace planner_tools {
namespace {

using Json = nlohmann::json;
using planner::PlannedPost;

// Matched byte for byte, and also printed in this order in the refusal text, so a new entry
// changes both the check and the message.
constexpr std::array<std::string_view, 11> kPlatforms = {
    "ig_post", "ig_story", "ig_reel", "ig_carousel", "tiktok",  "snapchat",
    "youtube", "youtube_short", "facebook", "linkedin", "x"};
constexpr std::array<std::string_view, 5> kStatuses = {"idea", "draft", "scheduled", "approved",
                                                       "posted"};
constexpr std::string_view kCreateNote =
    "On the workspace calendar - the Planner tab shows it under this file.";

// Returned and not thrown, so that the throw stays visible at the call. The lookup and the status
// change share it and give the same 404.
AppError post_not_found(std::string_view post_id) {
  return AppError::client(
      404, fmt::format("Planned post \"{}\" not found for this file - call list_planned_posts for "
                       "the ids.",
                       post_id));
}

// N is deduced from the argument, which lets the two lists of different length share one check.
// Case counts: "Draft" does not match "draft".
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view v : list) {
    if (v == value) return true;
  }
  return false;
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// Never fails on an odd record: a missing key, a null and a value of another kind all read as an
// empty string.
std::string text_of(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parsed value only decides yes or no; callers go on to store the text as it was given.
void check_date(const std::string& date) {
  if (!timefmt::parse_calendar_date(date))
    throw AppError::client(400, fmt::format("date must be YYYY-MM-DD (got \"{}\").", date));
}

void check_platform(const std::string& platform) {
  if (!one_of(kPlatforms, platform))
    throw AppError::client(400, fmt::format("platform must be one of {}.", joined(kPlatforms)));
}

// The post as the record compares it, without the keys the store fills in itself: a null value
// and a missing key are both an absent value (the store drops a null `time`).
Json written_fields(const PlannedPost& post) {
  // Json sorts its keys, so two posts compare equal whatever order their keys were written in. For
  // example {"id":"a","time":null,"caption":"x"} becomes {"caption":"x"}.
  Json out = Json::object();
  for (const auto& [key, value] : post.items()) {
    if (key != "id" && key != "created_at" && !value.is_null()) out[key] = Json(value);
  }
  return out;
}

// The record's written form: every key in the record's order, absent values null. `id` and
// `created_at` stay empty for the store to fill.
PlannedPost new_post(const std::string& date, const std::optional<std::string>& time,
                     const std::string& project_id, const std::string& project_title,
                     const std::string& platform, const std::string& caption,
                     const std::string& status, const std::optional<PlannerAsset>& asset) {
  PlannedPost post = PlannedPost::object();
  post["id"] = "";
  post["date"] = date;
  post["time"] = time ? PlannedPost(*time) : PlannedPost(nullptr);
  post["project_id"] = project_id;
  post["project_title"] = project_title;
  post["platform"] = platform;
  post["caption"] = caption;
  post["status"] = status;
  // File name and path are both set or both null, and the update handler keeps them paired in the
  // same way.
  post["asset_filename"] = asset ? PlannedPost(asset->filename) : PlannedPost(nullptr);
  post["asset_path"] = asset ? PlannedPost(asset->path) : PlannedPost(nullptr);
  post["composed_path"] = nullptr;
  post["feed_rank"] = nullptr;
  post["created_at"] = "";
  post["approved_by"] = nullptr;
  post["published_at"] = nullptr;
  post["publish_error"] = nullptr;
  // An empty object and not null, so written_fields keeps this key and it takes part in the
  // comparison after the write.
  post["external_ids"] = PlannedPost::object();
  post["metrics"] = nullptr;
  return post;
}

}  // namespace
}  // namespace planner_tools

std::string planner_org(std::string_view project_id) {
  const types::Project project = registry::get_project(project_id);
  if (!project.org_id)
    throw AppError::client(
        400, "This file isn't in a workspace - planned posts live on the workspace calendar.");
  return *project.org_id;
}

PlannerAsset planner_asset(std::string_view project_id, std::string_view name) {
  for (const types::AssetEntry& asset : registry::list_project_assets(project_id)) {
    // Both strings are copied out, because the listing is a temporary that ends with the loop.
    if (asset.filename == name) return PlannerAsset{asset.filename, asset.path};
  }
  throw AppError::client(
      404, fmt::format("No asset named \"{}\" in this file - list_assets shows filenames.", name));
}

planner::PlannedPost planner_post_for_project(std::string_view org_id, std::string_view project_id,
                                              std::string_view post_id) {
  using namespace planner_tools;
  // The reference is not const so that the match can be moved out of the temporary list. The list
  // covers the whole organisation, so an id match alone is not enough; the project must match too.
  for (PlannedPost& post : planner::list(org_id)) {
    if (text_of(post, "id") == post_id && text_of(post, "project_id") == project_id)
      return std::move(post);
  }
  throw planner_tools::post_not_found(post_id);
}

std::vector<planner::PlannedPost> project_posts(const std::vector<planner::PlannedPost>& posts,
                                                std::string_view project_id) {
  std::vector<planner::PlannedPost> out;
  for (const planner::PlannedPost& post : posts) {
    // A post with no project id, or with one that is not a string, belongs to no project here and
    // is left out.
    const auto it = post.find("project_id");
    if (it != post.end() && it->is_string() && it->get_ref<const std::string&>() == project_id)
      out.push_back(post);
  }
  return out;
}

// The store fills in the new id itself, so the handler has to find it: it notes the ids known
// before the write, then searches the list that upsert returns for an unknown id with the same
// fields. With a and b known and a, b, c, d returned, c from another writer with a different
// caption is passed over and d is answered.
nlohmann::json h_create_planned_post(const nlohmann::json& args) {
  using namespace planner_tools;
  using first_party_mcp::arg_str;
  const std::string project_id = first_party_mcp::resolve_project(args);

  const std::optional<std::string> date = arg_str(args, "date");
  if (!date) throw AppError::client(400, "create_planned_post requires date (YYYY-MM-DD).");
  check_date(*date);
  const std::optional<std::string> platform = arg_str(args, "platform");
  if (!platform) throw AppError::client(400, "create_planned_post requires platform.");
  check_platform(*platform);
  // Stands when the call gives no status; a given one must be in kStatuses.
  std::string status = "scheduled";
  if (std::optional<std::string> given = arg_str(args, "status")) {
    if (!one_of(kStatuses, *given))
      throw AppError::client(400, fmt::format("status must be one of {}.", joined(kStatuses)));
    status = std::move(*given);
  }
  const std::optional<std::string> time = arg_str(args, "time");
  if (time && !planner::is_valid_time(*time))
    throw AppError::client(
        400, fmt::format("time must be HH:MM on the 24h clock (got \"{}\").", *time));
  const std::string caption = arg_str(args, "caption").value_or("");
  std::optional<std::string> asset_name = arg_str(args, "asset_filename");
  // The second spelling is read only when the first gives no text.
  if (!asset_name) asset_name = arg_str(args, "assetFilename");

  // The registry and the asset listing are asked only once the plain argument checks have passed.
  const std::string org_id = planner_org(project_id);
  const types::Project project = registry::get_project(project_id);
  std::optional<PlannerAsset> asset;
  if (asset_name) asset = planner_asset(project_id, *asset_name);

  // Must be collected before the upsert. Taken afterwards, the set would already hold the new id
  // and the search below would find nothing.
  std::unordered_set<std::string> known;
  for (const PlannedPost& p : planner::list(org_id)) known.insert(text_of(p, "id"));
  const PlannedPost post =
      new_post(*date, time, project_id, project.title, *platform, caption, status, asset);
  const std::vector<PlannedPost> after = planner::upsert(org_id, post);

  // Another writer of the organisation may have added a post meanwhile: the created post is a
  // new id that holds exactly what this call wrote.
  const Json wrote = written_fields(post);
  // Stays null when no post passes both tests below; the call still succeeds, since the write
  // itself did not fail.
  Json post_id = nullptr;
  for (const PlannedPost& p : after) {
    const std::string id = text_of(p, "id");
    // Both tests are needed: the id test rules out an older post with identical content, the field
    // test a different post added meanwhile.
    if (!known.contains(id) && written_fields(p) == wrote) {
      post_id = id;
      break;
    }
  }

  Json out = Json::object();
  out["fileId"] = project_id;
  out["orgId"] = org_id;
  out["postId"] = std::move(post_id);
  out["date"] = *date;
  out["time"] = time ? Json(*time) : Json(nullptr);
  out["platform"] = *platform;
  out["status"] = status;
  out["note"] = std::string(kCreateNote);
  return out;
}

// Edits a copy of the stored post and writes it back whole, so fields not named in the call go
// back as they were read. Nothing is stored until every field has passed: with a valid date and an
// unknown platform, the date changes only in the copy before the throw.
nlohmann::json h_update_planned_post(const nlohmann::json& args) {
  using namespace planner_tools;
  using first_party_mcp::arg_str;
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::optional<std::string> post_id = arg_str(args, "postId");
  if (!post_id) post_id = arg_str(args, "post_id");
  if (!post_id) throw AppError::client(400, "update_planned_post requires postId.");

  const std::string org_id = planner_org(project_id);
  PlannedPost post = planner_post_for_project(org_id, project_id, *post_id);

  // Names the fields the call passed, even when the new value equals the old one; the answer
  // repeats the list.
  std::vector<std::string> changed;
  if (std::optional<std::string> date = arg_str(args, "date")) {
    check_date(*date);
    post["date"] = std::move(*date);
    changed.emplace_back("date");
  }
  if (std::optional<std::string> platform = arg_str(args, "platform")) {
    check_platform(*platform);
    post["platform"] = std::move(*platform);
    changed.emplace_back("platform");
  }
  if (std::optional<std::string> caption = arg_str(args, "caption")) {
    post["caption"] = std::move(*caption);
    changed.emplace_back("caption");
  }
  // Read straight from the arguments, because null has a meaning of its own here: it takes the
  // asset off the post. A present asset_filename wins over assetFilename even when it is null.
  auto asset_arg = args.find("asset_filename");
  if (asset_arg == args.end()) asset_arg = args.find("assetFilename");
  if (asset_arg != args.end()) {
    if (asset_arg->is_string()) {
      // Used as given: a name with blanks around it names no asset.
      const PlannerAsset asset = planner_asset(project_id, asset_arg->get_ref<const std::string&>());
      post["asset_filename"] = asset.filename;
      post["asset_path"] = asset.path;
    } else if (asset_arg->is_null()) {
      post["asset_filename"] = nullptr;
      post["asset_path"] = nullptr;
    }
    changed.emplace_back("asset");
  }
  // A call that carries only other keys, such as status or time, ends here with no write.
  if (changed.empty())
    throw AppError::client(400,
                           "update_planned_post changes nothing unless you pass date, platform, "
                           "caption and/or asset_filename.");

  planner::upsert(org_id, post);

  Json out = Json::object();
  out["fileId"] = project_id;
  out["postId"] = text_of(post, "id");
  out["changed"] = changed;
  // This is the copy that was sent to the store, not an entry from the list upsert returns.
  out["post"] = Json(post);
  return out;
}

// Only the calendar read is forgiven. An unknown project still throws, because the project is
// resolved and fetched outside the try block.
nlohmann::json h_list_planned_posts(const nlohmann::json& args) {
  using namespace planner_tools;
  const std::string project_id = first_party_mcp::resolve_project(args);
  const types::Project project = registry::get_project(project_id);
  std::vector<PlannedPost> posts;
  if (project.org_id) {
    // A calendar that cannot be read lists as empty: this read reports nothing.
    try {
      posts = project_posts(planner::list(*project.org_id), project_id);
    } catch (const AppError&) {
      posts.clear();
    }
  }
  Json list = Json::array();
  for (const PlannedPost& post : posts) list.push_back(Json(post));
  Json out = Json::object();
  out["count"] = posts.size();
  out["fileId"] = project_id;
  out["posts"] = std::move(list);
  return out;
}

// Unlike the update handler it never holds a copy of the post, so it has no stale fields to write
// back. All arguments are checked before the organisation is looked up.
nlohmann::json h_set_planned_status(const nlohmann::json& args) {
  using namespace planner_tools;
  using first_party_mcp::arg_str;
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::optional<std::string> post_id = arg_str(args, "postId");
  if (!post_id) post_id = arg_str(args, "post_id");
  if (!post_id) throw AppError::client(400, "set_planned_status requires postId.");
  const std::optional<std::string> status = arg_str(args, "status");
  if (!status) throw AppError::client(400, "set_planned_status requires status.");
  if (!one_of(kStatuses, *status))
    throw AppError::client(400, fmt::format("status must be one of {}.", joined(kStatuses)));
  const std::string org_id = planner_org(project_id);
  // Read and written under the planner's locks, so an edit of the caption made meanwhile by
  // another writer is kept.
  if (!planner::set_status(org_id, project_id, *post_id, *status)) throw post_not_found(*post_id);

  Json out = Json::object();
  out["fileId"] = project_id;
  out["postId"] = *post_id;
  out["status"] = *status;
  return out;
}

}  // namespace zorv::looks
