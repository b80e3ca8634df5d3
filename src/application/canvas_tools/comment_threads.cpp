/*
 * Answers the comment-thread tools from the project's comment registry. Comments are stored as one
 * flat list: a comment without a parent id is the root of a thread, and the others are tied to a
 * parent by id. Each call resolves the project and goes to the registry again, so nothing is
 * cached between calls. Listing and polling share the same summaries; only the status tool writes,
 * and it does so through the registry's update.
 */
#include "canvas_tools/comment_threads.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas_tools/internal/args.hpp"
#include "core/text.hpp"
#include "registry/comments.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::canvas_tools {

namespace {

using Json = nlohmann::json;
using registry::comments::Comment;

constexpr std::string_view kPollNote =
    "In-process dispatch is synchronous, so this answers one poll tick immediately instead of "
    "long-polling - call it again after your next step for fresh threads.";

// The first key whose value counts as a text, else the alias.
std::optional<std::string> text_or_alias(const Json& args, std::string_view key, std::string_view alias) {
  if (auto v = internal::text_arg(args, key)) return v;
  return internal::text_arg(args, alias);
}

// Goes through the registry's own text form and parses it back, so the fields given here follow
// that serialiser and need no second list.
Json full_form(const Comment& c) { return Json::parse(registry::comments::to_json_text(c)); }

Json thread_summary(const Comment& root, std::uint64_t replies) {
  Json out = Json::object();
  out["author"] = root.user_name;
  out["excerpt"] = std::string(text::cut_to_chars(root.text, kThreadExcerptChars));
  out["replyCount"] = replies;
  out["resolved"] = root.resolved;
  out["targetId"] = root.target_id;
  out["targetType"] = root.target_type;
  out["threadId"] = root.id;
  out["timestamp"] = root.timestamp;
  out["updatedAt"] = root.updated_at ? Json(*root.updated_at) : Json(nullptr);
  return out;
}

}  // namespace

// Roots are sorted newest first, and equal timestamps keep their stored order. Only direct replies
// count: with root A, B under A and C under B, thread A reports 1, and C is counted under B, which
// is no root and so is not listed.
Json thread_summaries(std::string_view project_id) {
  const registry::comments::CommentData data = registry::comments::load(project_id);
  // One pass counts the direct replies of every parent id.
  std::unordered_map<std::string_view, std::uint64_t> replies;
  std::vector<const Comment*> roots;
  for (const Comment& c : data.comments) {
    if (c.parent_id) {
      // The map's keys view the comments' own strings and `roots` points at the comments, so
      // `data` must stay alive and unchanged until the summaries are built.
      ++replies[*c.parent_id];
    } else {
      roots.push_back(&c);
    }
  }
  std::ranges::stable_sort(roots, [](const Comment* a, const Comment* b) { return a->timestamp > b->timestamp; });
  Json out = Json::array();
  for (const Comment* root : roots) {
    const auto it = replies.find(root->id);
    out.push_back(thread_summary(*root, it == replies.end() ? 0 : it->second));
  }
  return out;
}

Json h_list_comment_threads(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  Json threads = thread_summaries(project_id);
  Json out = Json::object();
  out["count"] = static_cast<std::uint64_t>(threads.size());
  out["threads"] = std::move(threads);
  return out;
}

Json h_get_comment_thread(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = text_or_alias(args, "commentThreadId", "threadId");
  if (!id) throw AppError::client(400, "get_comment_thread requires commentThreadId.");
  const registry::comments::CommentData data = registry::comments::load(project_id);
  // The id must belong to a root; the id of a reply is answered with a 404, like an unknown one.
  const auto root = std::ranges::find_if(data.comments, [&](const Comment& c) { return !c.parent_id && c.id == *id; });
  if (root == data.comments.end()) throw AppError::client(404, "Comment thread \"" + *id + "\" not found.");
  Json replies = Json::array();
  for (const Comment& c : data.comments) {
    // Direct replies only, in stored order, unlike the thread list, which is sorted by time.
    if (c.parent_id && *c.parent_id == *id) replies.push_back(full_form(c));
  }
  Json out = Json::object();
  out["replyCount"] = static_cast<std::uint64_t>(replies.size());
  out["replies"] = std::move(replies);
  out["root"] = full_form(*root);
  out["threadId"] = *id;
  return out;
}

Json h_list_comment_thread_authors(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const registry::comments::CommentData data = registry::comments::load(project_id);
  std::vector<std::string> names;
  names.reserve(data.comments.size());
  for (const Comment& c : data.comments) names.push_back(c.user_name);
  // std::unique removes only neighbouring duplicates, so the sort has to come first: Bo, Al, Bo
  // becomes Al, Bo, with a count of 2. Authors are compared by name, so two who share one count
  // once.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Json out = Json::object();
  out["authors"] = names;
  out["count"] = static_cast<std::uint64_t>(names.size());
  return out;
}

Json h_set_comment_thread_status(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = text_or_alias(args, "commentThreadId", "threadId");
  if (!id) throw AppError::client(400, "set_comment_thread_status requires commentThreadId.");
  const std::optional<std::string> status = internal::text_arg(args, "status");
  if (!status) throw AppError::client(400, "set_comment_thread_status requires status.");
  // Only "resolved", in any letter case, resolves the thread; any other text, "closed" for
  // example, sets it to open. The answer reports the state that was set, not the caller's word.
  const bool resolved = text::to_ascii_lowercase(*status) == "resolved";
  const Comment updated = registry::comments::update(project_id, *id, std::nullopt, resolved);
  Json out = Json::object();
  out["status"] = resolved ? "resolved" : "open";
  out["threadId"] = updated.id;
  // Taken from the record that update returned, so the time belongs to this change and needs no
  // second load.
  out["updatedAt"] = updated.updated_at ? Json(*updated.updated_at) : Json(nullptr);
  return out;
}

Json h_wait_for_comment_threads(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> since = text_or_alias(args, "sinceTimestamp", "since");
  Json threads = thread_summaries(project_id);
  if (since) {
    Json kept = Json::array();
    for (Json& t : threads) {
      const Json& at = t["updatedAt"];
      // Compares the texts byte by byte, so `since` must use the same format as the stored times.
      // The comparison is strict: passing back the latest updatedAt does not return that thread
      // again. A null updatedAt never passes the filter. `at` refers into `t`, so it must be read
      // before `t` is moved.
      if (at.is_string() && at.get_ref<const std::string&>() > *since) kept.push_back(std::move(t));
    }
    threads = std::move(kept);
  }
  Json out = Json::object();
  // Counted after the filter, so it matches the threads returned. Without `since`, every thread is
  // returned.
  out["count"] = static_cast<std::uint64_t>(threads.size());
  out["fileId"] = project_id;
  out["note"] = kPollNote;
  out["since"] = since ? Json(*since) : Json(nullptr);
  out["threads"] = std::move(threads);
  out["waited"] = false;
  return out;
}

// The plain functions take and return JSON; entry<> gives each the form the family table stores.
// The keys are the names by which the handlers are looked up.
void add_comment_thread_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_list_comment_threads"] = &internal::entry<&h_list_comment_threads>;
  table["h_get_comment_thread"] = &internal::entry<&h_get_comment_thread>;
  table["h_list_comment_thread_authors"] = &internal::entry<&h_list_comment_thread_authors>;
  table["h_set_comment_thread_status"] = &internal::entry<&h_set_comment_thread_status>;
  table["h_wait_for_comment_threads"] = &internal::entry<&h_wait_for_comment_threads>;
}

}  // namespace zorv::canvas_tools
