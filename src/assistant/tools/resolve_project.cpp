/*
 * Finds the project id a tool call acts on and builds paths inside that project's folder. An
 * explicit reference goes through the id lookup and then the title search, and its failure ends
 * the call; without one, the session slot is checked, and the newest card is used when the slot is
 * empty. The slot is process-wide, and its mutex is held just to copy, set or clear it, so project
 * lookups run on a copy and may see the slot change meanwhile. Clearing therefore compares the id
 * again.
 */
#include "tools/resolve_project.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp {

namespace {

std::mutex g_session_file_mutex;
std::optional<std::string> g_session_file;

constexpr std::string_view kStaleSessionFileText =
    "The session file is no longer in the active workspace. Call open_file before continuing.";
constexpr std::string_view kNoProjectText =
    "No file to act on: pass fileId, call open_file first, or create a project in Zorv.";

// The validity check: the project exists and belongs to the active organisation. Any failure
// of the lookup counts as invalid; the error itself is not reported.
std::optional<types::Project> resolve_project_valid(const std::string& id) {
  try {
    return registry::require_active_org(registry::get_project(id));
  } catch (...) {
    return std::nullopt;
  }
}

std::function<void(const std::string&)>& stale_hook() {
  // The setter assigns through the returned reference, so both functions work on this one object,
  // created on first use.
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Empties the slot only while it still holds `id`, so an open_file that replaced it after the
// failed check is kept.
void resolve_project_forget_if(const std::string& id) {
  // Runs before the lock is taken because the mutex is not recursive: a hook that calls
  // set_session_file would otherwise deadlock. If the slot held "a" and the hook sets "b", the
  // comparison below fails and "b" stays.
  if (const auto& hook = stale_hook()) hook(id);
  std::lock_guard lock(g_session_file_mutex);
  if (g_session_file == id) g_session_file.reset();
}

// The slot's id as copied under the lock, and its project when that passed the validity check
// (looked up with the lock released). A stale id has been forgotten by the time this returns.
struct CheckedSessionFile {
  std::optional<std::string> id;
  std::optional<types::Project> project;
};

// Gives three outcomes: no id means the slot was empty, id with project means valid, id without
// project means stale. The id stays in the result after the slot is emptied, which lets
// resolve_project tell stale from empty.
CheckedSessionFile check_session_file() {
  CheckedSessionFile out;
  out.id = session_file();
  if (!out.id) return out;
  out.project = resolve_project_valid(*out.id);
  if (!out.project) resolve_project_forget_if(*out.id);
  return out;
}

}  // namespace

std::optional<std::string> session_file() {
  std::lock_guard lock(g_session_file_mutex);
  return g_session_file;
}

void set_session_file(std::optional<std::string> project_id) {
  std::lock_guard lock(g_session_file_mutex);
  // Nothing is validated here; the check happens whenever the slot is read for use. Passing
  // nullopt empties it.
  g_session_file = std::move(project_id);
}

void set_stale_session_file_hook_for_testing(std::function<void(const std::string&)> hook) {
  stale_hook() = std::move(hook);
}

nlohmann::json session_file_json() {
  CheckedSessionFile checked = check_session_file();
  if (!checked.project) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  out["id"] = *checked.id;
  out["name"] = checked.project->title;
  return out;
}

std::vector<types::ProjectCard> active_org_projects() {
  const std::optional<std::string> org = workspace::active_org_in(fsutil::data_root());
  // The view points into `org`, which must stay alive until list_projects has returned.
  std::optional<std::string_view> org_view;
  if (org) org_view = *org;
  return *registry::list_projects(org_view);
}

std::string resolve_file_ref(std::string_view reference) {
  std::string_view ref = text::trim(reference);
  while (!ref.empty() && ref.back() == '/') ref.remove_suffix(1);
  // The trailing slashes had to go first, or the cut after the last slash would leave nothing.
  // "/files/project:p1/" becomes "/files/project:p1", then "project:p1", then "p1".
  if (auto p = ref.rfind("://"); p != std::string_view::npos) ref = ref.substr(p + 3);
  if (auto p = ref.rfind('/'); p != std::string_view::npos) ref = ref.substr(p + 1);
  ref = text::trim(ref);
  constexpr std::string_view kPrefix = "project:";
  while (ref.starts_with(kPrefix)) ref.remove_prefix(kPrefix.size());
  const std::string candidate(ref);

  if (!candidate.empty()) {
    // Kept outside the try so that a refusal by require_active_org reaches the caller. Thrown
    // inside, it would be swallowed and the reference searched as a title. A failed get_project
    // just means the text is not a known id.
    std::optional<types::Project> found;
    try {
      found = registry::get_project(candidate);
    } catch (...) {
    }
    if (found) return registry::require_active_org(std::move(*found)).id;
  }

  const std::string wanted = unicode::to_lower_full(candidate);
  // Collects every match instead of stopping at the first, since a title shared by two projects
  // must be refused rather than settled by list order.
  std::vector<std::string> matches;
  for (const types::ProjectCard& card : active_org_projects()) {
    if (unicode::to_lower_full(card.title) == wanted) matches.push_back(card.id);
  }
  if (matches.empty()) {
    throw AppError::client(
        404, fmt::format("Zorv project \"{}\" not found (tried project ID and exact title). fileId "
                         "and projectId identify the project, never a Board frame, item, or design "
                         "session. Use the project ID from your task context or list_files; pass a "
                         "frame or item ID as nodeId. This explicit target was not replaced with a "
                         "default project.",
                         reference));
  }
  if (matches.size() > 1) {
    throw AppError::client(400, fmt::format("Title \"{}\" matches {} files - pass the file id instead.",
                                            reference, matches.size()));
  }
  return matches.front();
}

std::string resolve_project(const nlohmann::json& args) {
  if (args.is_object()) {
    // The order of the keys is their priority. With {"fileId": " ", "projectId": 7, "project":
    // "Logo"} the blank and the number are passed over and "Logo" is resolved. Once a usable value
    // is found, later keys are not tried, even if it fails to resolve.
    for (const char* key : {"fileId", "filePath", "projectId", "project_id", "project"}) {
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) continue;
      const std::string_view value = text::trim(it->get_ref<const std::string&>());
      if (value.empty()) continue;
      return resolve_file_ref(value);
    }
  }
  if (CheckedSessionFile checked = check_session_file(); checked.id) {
    if (checked.project) return *checked.id;
    // Raised once per stale id: the check has already emptied the slot, so the next call without a
    // reference falls through to the newest card unless open_file has run in between.
    throw AppError::client(409, std::string(kStaleSessionFileText));
  }
  std::vector<types::ProjectCard> cards = active_org_projects();
  // Stable, so cards with equal updated_at keep their list order and the choice does not vary for
  // the same list.
  std::stable_sort(cards.begin(), cards.end(),
                   [](const types::ProjectCard& a, const types::ProjectCard& b) {
                     return a.updated_at > b.updated_at;
                   });
  if (cards.empty()) throw AppError::config(std::string(kNoProjectText));
  return cards.front().id;
}

AppError outside_path_error(std::string_view relative) {
  return AppError::client(400, fmt::format("\"{}\" must be a relative path inside the file's "
                                           "own directory.",
                                           relative));
}

std::filesystem::path relative_inside(std::string_view relative) {
  std::filesystem::path rel(relative);
  // Joining a folder with an absolute path discards the folder, hence the root test; has_root_path
  // also catches Windows forms such as "C:a" that are not absolute. Components are compared whole:
  // "a/../b" is refused although it would reduce to "b", while "a..b" is an ordinary name.
  const bool outside = rel.has_root_path() ||
                       std::ranges::any_of(rel, [](const auto& step) { return step == ".."; });
  if (outside) throw outside_path_error(relative);
  return rel;
}

std::filesystem::path safe_project_relative(std::string_view project_id,
                                            std::string_view relative) {
  return std::filesystem::path(registry::project_dir_str(project_id)) / relative_inside(relative);
}

std::filesystem::path project_images_dir(std::string_view project_id) {
  return std::filesystem::path(registry::project_dir_str(project_id)) / "images";
}

}  // namespace zorv::first_party_mcp
