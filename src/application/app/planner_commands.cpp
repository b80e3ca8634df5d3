/*
 * Serves the planner's commands: listing, storing and deleting planned posts. Listing, storing and
 * the plain delete all answer with the posts of the requested scope, read after any change, so the
 * caller gets the resulting state in one round trip. The delete by fingerprint answers with its
 * own result instead. Both deletes first open an account write and compare the expected
 * organisation with the one named in the arguments.
 */
#include "app/planner_commands.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "registry/clients.hpp"
#include "registry/projects.hpp"
#include "types/registry.hpp"

namespace zorv::app {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kEntryNotInWorkspace =
    "That planner entry does not belong to the active workspace.";
constexpr std::string_view kProjectNotInWorkspace =
    "That project does not belong to the active workspace.";

// A scope id counts when it is present and not blank.
bool given(const std::optional<std::string>& id) { return id && !text::trim(*id).empty(); }

// An absent expected organisation is refused just like a different one. The comparison is exact,
// without trimming.
void require_same_org(const std::optional<std::string>& expected_org, std::string_view org_id) {
  if (!expected_org || *expected_org != org_id)
    throw AppError::client(403, std::string(kEntryNotInWorkspace));
}

// Starts from an explicit array so that no posts gives [] and not null.
ordered_json answer(const std::vector<planner::PlannedPost>& posts) {
  ordered_json out = ordered_json::array();
  for (const planner::PlannedPost& p : posts) out.push_back(p);
  return out;
}

// The lock is released only after the answer has been built, so the listing and its conversion to
// JSON both happen under it.
ordered_json locked_scope(std::string_view org_id, const std::optional<std::string>& project_id,
                          const std::optional<std::string>& client_id) {
  const auto lock = planner::write_lock();
  return answer(planned_in_scope(org_id, project_id, client_id));
}

}  // namespace

// The narrowest scope wins: project, then client, then organisation. A blank id counts as absent,
// so project "  " with client " c1 " lists client "c1". The organisation id is used only when
// neither of the others is given.
std::vector<planner::PlannedPost> planned_in_scope(std::string_view org_id,
                                                   const std::optional<std::string>& project_id,
                                                   const std::optional<std::string>& client_id) {
  if (given(project_id)) return planner::list_for_project(text::trim(*project_id));
  if (given(client_id)) return planner::list_for_client(text::trim(*client_id));
  return planner::list(org_id);
}

void register_planner_commands(Dispatcher& dispatcher) {
  // The reader answers nothing when the value can be read as a post, and otherwise the reason it
  // cannot. The post itself is thrown away.
  dispatcher.register_reader("PlannedPost", [](const nlohmann::json& value)
                                                -> std::optional<std::string> {
    try {
      (void)planner::read_post(value);
    } catch (const AppError& e) {
      // A Json error carries the reader's own text, which is preferred; other kinds of AppError
      // fall back to their general message.
      const auto* reader = e.get<app_error::Json>();
      return reader ? reader->text : e.message();
    }
    return std::nullopt;
  });
  dispatcher.register_handler("list_planned_cmd", [](const Args& args) {
    return locked_scope(args.text(0), args.opt_text(1), args.opt_text(2));
  });

  dispatcher.register_handler("upsert_planned_cmd", [](const Args& args) {
    const std::string& org_id = args.text(0);
    planner::PlannedPost post;
    try {
      post = planner::read_post(args.json(1));
    } catch (const AppError& e) {
      const auto* reader = e.get<app_error::Json>();
      // The failure is tied to argument 1, the post, with the same choice of text as in the
      // registered reader.
      args.reject(1, reader ? reader->text : e.message());
    }
    // These two ids only choose which list is answered; the store call below does not receive
    // them.
    const std::optional<std::string> project_id = args.opt_text(2);
    const std::optional<std::string> client_id = args.opt_text(3);
    (void)planner::upsert(org_id, std::move(post));
    return locked_scope(org_id, project_id, client_id);
  });

  dispatcher.register_handler("delete_planned_cmd", [](const Args& args) {
    const std::string& org_id = args.text(0);
    const std::string& id = args.text(1);
    const std::optional<std::string> project_id = args.opt_text(2);
    const std::optional<std::string> client_id = args.opt_text(3);
    const std::uint64_t generation = args.unsigned_int(4);
    const std::optional<std::string> expected_org = args.opt_text(5);

    // The write must stay a named local: it is then held through the checks, the delete and the
    // listing, while an unnamed one would end with this statement.
    const AccountWrite write =
        opened(begin_account_origin_command_at(generation, view(expected_org)));
    require_same_org(expected_org, org_id);
    // Ownership is checked on the ids exactly as sent: a padded id names no project or client.
    if (given(project_id)) {
      const types::Project project = registry::get_project(*project_id);
      if (!project.org_id || *project.org_id != org_id)
        throw AppError::client(403, std::string(kProjectNotInWorkspace));
    }
    // The returned value is not needed; the call is made for its check, before anything is
    // deleted.
    if (given(client_id)) (void)registry::clients::require_client_in_org(*client_id, org_id);
    (void)planner::delete_post(org_id, id);
    // The listing trims the ids, unlike the checks above.
    return locked_scope(org_id, project_id, client_id);
  });

  dispatcher.register_handler("delete_planned_if_fingerprint_cmd", [](const Args& args) {
    const std::string& org_id = args.text(0);
    const std::string& project_id = args.text(1);
    const std::string& id = args.text(2);
    const std::string& expected_fingerprint = args.text(3);
    const std::uint64_t generation = args.unsigned_int(4);
    const std::optional<std::string> expected_org = args.opt_text(5);

    // This guard is opened for the project as well as the generation and organisation, and is held
    // until the delete has returned.
    const AccountWrite write =
        opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
    require_same_org(expected_org, org_id);
    return ordered_json(planner::delete_if_fingerprint(org_id, id, expected_fingerprint));
  });
}

}  // namespace zorv::app
