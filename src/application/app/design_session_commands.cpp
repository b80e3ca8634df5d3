/*
 * Serves the design-session commands: spawning a session, listing and deleting its logs, and
 * binding it to a thread. A spawn goes through admit_design_session and then the start_session
 * seam, so that seam must be installed before the first spawn. The other handlers open a
 * project-origin write themselves and hold it to the end of the call. Listing and binding also
 * reconcile team-activity receipts under that write when an organisation was sent. The file also
 * holds the one entry point that registers the whole group of agent-store commands.
 */
#include "app/agent_store_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/design_session_admission.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "chat_sync/team_receipts.hpp"
#include "core/text.hpp"
#include "design/design_session_log.hpp"
#include "design/design_sessions.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/shell.hpp"
#include "tools/agent_surface.hpp"

namespace zorv::app {

namespace {

constexpr std::string_view kBriefRequired = "A design brief is required to spawn agents.";

// Takes lvalues as well as temporaries. On success the result is left untouched, so the caller can
// dereference it on the next line; on failure its error has been moved out and the throw leaves
// the handler.
template <class Expected> void session_or_throw(Expected&& result) {
  if (!result) throw std::move(result.error());
}

}  // namespace

// Calls the sibling registrations in turn; the design-session one is defined below, and the others
// are declared through the included header.
void register_agent_store_commands(Dispatcher& dispatcher) {
  register_undo_commands(dispatcher);
  register_action_commands(dispatcher);
  register_recovery_commands(dispatcher);
  register_task_commands(dispatcher);
  register_design_session_commands(dispatcher);
}

void register_design_session_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("spawn_design_agents_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& brief = args.text(1);
    std::optional<std::uint32_t> agent_count;
    // An absent count stays absent instead of becoming zero, which leaves the choice to the
    // session driver.
    if (auto n = args.opt_unsigned_int(2)) agent_count = static_cast<std::uint32_t>(*n);
    const std::optional<std::string> thread_id = args.opt_text(3);
    const std::uint64_t generation = args.unsigned_int(4);
    const std::optional<std::string> expected_org = args.opt_text(5);
    const std::optional<std::string> model = args.opt_text(6);
    // Trimmed for this test alone: "  " is refused with 400, while " poster " goes on with its
    // spaces. Testing before admission spares a blank brief the settings and secret reads.
    if (text::trim(brief).empty()) throw AppError::client(400, std::string(kBriefRequired));

    // The context carries just the model, and an absent model stays absent, so admission then
    // applies no model-specific key rule.
    auto admission =
        admit_design_session(project_id, generation, expected_org, orchestrator::DesignModelContext{model});
    session_or_throw(admission);
    // The shell's handle as start-up kept it; without one the session has nowhere to report.
    const shell::AppHandle app =
        orchestrator::run_signals::app_handle().value_or(shell::AppHandle());
    // The admission passed here was made for the same project id; the two must stay paired, since
    // the request takes its project from the argument and its generation and organisation from the
    // admission.
    auto started = first_party_mcp::agent_surface_seams().start_session(
        app, *admission, project_id, brief, agent_count, thread_id);
    session_or_throw(started);
    return nlohmann::ordered_json(*started);
  });

  dispatcher.register_handler("design_session_logs_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::uint64_t generation = args.unsigned_int(1);
    const std::optional<std::string> expected_org = args.opt_text(2);
    // Opened before anything is read and held until the handler returns; the reconcile step below
    // needs it as an argument.
    const AccountWrite write =
        opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
    // Finished sessions' team-activity receipts are posted first, so the logs and the threads
    // agree; without an organisation there is nothing to post them for.
    if (expected_org) (void)chat_sync::reconcile_team_activity_receipts(project_id, *expected_org, write);
    auto logs = design::load_logs_admitted(project_id);
    session_or_throw(logs);
    // Starts as an array so that a project without logs answers [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const design::DesignSessionLog& log : *logs) out.push_back(record_answer(log));
    return out;
  });

  dispatcher.register_handler("delete_design_session_log_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& session_id = args.text(1);
    const std::uint64_t generation = args.unsigned_int(2);
    const std::optional<std::string> expected_org = args.opt_text(3);
    // The delete runs while this write is held, so a stale generation or organisation is refused
    // before the log is touched.
    const AccountWrite write =
        opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
    session_or_throw(design::design_sessions::design_session_seams().delete_log(project_id, session_id));
    return nlohmann::ordered_json(nullptr);
  });

  dispatcher.register_handler("bind_design_session_thread_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& session_id = args.text(1);
    const std::string& thread_id = args.text(2);
    const std::uint64_t generation = args.unsigned_int(3);
    const std::optional<std::string> expected_org = args.opt_text(4);
    const AccountWrite write =
        opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
    // One copy of the seams serves both calls below, so the binding and the remembered thread go
    // through the same set.
    const design::design_sessions::DesignSessionSeams seams =
        design::design_sessions::design_session_seams();
    // The admitted binding comes first: if it fails, the throw keeps the session's thread from
    // being remembered and the receipts from being reconciled.
    session_or_throw(seams.bind_thread_admitted(project_id, session_id, thread_id));
    session_or_throw(seams.remember_session_thread(session_id, thread_id));
    // Runs after the binding so that it can see the new thread. Its result is dropped on purpose:
    // the binding is already made, and a reported failure here does not turn the command into an
    // error.
    if (expected_org) (void)chat_sync::reconcile_team_activity_receipts(project_id, *expected_org, write);
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace zorv::app
