/*
 * Guards the action journal and decides whether an action fits the request that started its turn.
 * The begin, settle and acknowledge commands share one path: open the project's write, lock
 * registry ownership, confirm the organisation, then call the journal with a scope built from the
 * project record. The scope query opens the same write but takes no registry lock; it looks up the
 * turn's recorded authority and derives the allowed pages from its request text. Handlers read
 * their arguments before opening the guard.
 */
#include "app/agent_store_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/action_journal.hpp"
#include "agent/page_scope.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/internal/agent_store_support.hpp"
#include "chat/chat_request.hpp"
#include "first_party_mcp/tables.hpp"
#include "recovery/harness_recovery.hpp"
#include "registry/project_store.hpp"

namespace zorv::app {

namespace {

using actions::action_journal::ActionExecutionOutcome;
using actions::action_journal::ActionScope;

constexpr std::string_view kActionNotInWorkspace =
    "That action does not belong to the active workspace.";

// The journal commands' guard sequence up to the store call: the project-origin guard, the
// registry ownership lock, the project's organisation. `call` runs with the action's scope while
// both are held; the lock is released before the write.
template <class Call>
nlohmann::ordered_json with_action_scope(const std::string& project_id, std::uint64_t generation,
                                         const std::optional<std::string>& expected_org,
                                         Call&& call) {
  // Declaration order sets the release order: the registry lock is declared after the write and so
  // is released first, also when the project check or the call throws.
  const AccountWrite write =
      opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  // Read while the ownership lock is held, so the organisation checked here is still the project's
  // when the store call runs.
  const types::Project project =
      agent_store::project_of_expected_org(project_id, expected_org, kActionNotInWorkspace);
  // Organisation and creation time come from the registry's record, not from the caller's
  // arguments, so a caller cannot name a scope that the project does not have.
  return call(ActionScope{project_id, project.org_id, project.created_at});
}

// Tests run from the widest permission to the narrowest, and the first match decides. Without an
// authority the request text and model keep their defaults, and the page scope is derived from
// that default text.
ChatActionScope action_scope_for(const std::optional<chat::HarnessActionAuthority>& authority,
                                 const std::string& action,
                                 const std::optional<std::string>& server) {
  ChatActionScope out;
  if (authority) {
    out.user_request = authority->user_request;
    out.model = authority->model;
  }
  const agent::PageScope scope = agent::PageScope::for_request(out.user_request);
  // A request that yields neither readable nor writable pages sets no limit, so every action is
  // allowed. One non-empty list is enough to bring the tests below into play.
  if (scope.pages.empty() && scope.write_pages.empty()) {
    out.allowed = true;
  } else if (scope.permits_action(action)) {
    out.allowed = true;
  } else if (server) {
    // Tools that change nothing are allowed whatever pages the request named, so this test must
    // come before the page lookup.
    if (first_party_mcp::is_nonmutating_tool(*server, action)) {
      out.allowed = true;
    } else if (agent::write_page(*server, action)) {
      // The lookup above only shows that the tool writes to some known page; whether this request
      // covers that page is decided here.
      out.allowed = scope.permits_tool(*server, action);
    } else {
      // A tool that is neither known as non-mutating nor tied to a page is refused, so a new
      // writing tool stays blocked under a limited request until the tables know it.
      out.allowed = false;
    }
  } else {
    // Without a server name the tool tables cannot be consulted, so an action the scope did not
    // permit directly is refused.
    out.allowed = false;
  }
  // Pinning is judged apart from the action, by the page that the board tool writes to. It needs
  // that page listed explicitly: a request with no pages at all gives allowed true but can_pin
  // false.
  const std::optional<std::string_view> board = agent::write_page("zorv-media", "explore_send_to_board");
  out.can_pin = board && std::find(scope.write_pages.begin(), scope.write_pages.end(), *board) !=
                             scope.write_pages.end();
  return out;
}

}  // namespace

void register_action_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<ActionExecutionOutcome>("ActionExecutionOutcome");

  dispatcher.register_handler("action_execution_begin_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& key = args.text(1);
    const std::string& action = args.text(2);
    const std::string& digest = args.text(3);
    // Capturing by reference works because the callback runs before with_action_scope returns,
    // while the argument references are still alive.
    return with_action_scope(project_id, args.unsigned_int(4), args.opt_text(5),
                             [&](const ActionScope& scope) {
                               return agent_store::answer(actions::action_journal::store()->begin(
                                   scope, key, action, digest));
                             });
  });

  dispatcher.register_handler("action_execution_settle_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& key = args.text(1);
    // Converted before the guard opens, so an outcome that does not read as the record is refused
    // without taking the write or the registry lock.
    const ActionExecutionOutcome outcome = agent_store::record_arg<ActionExecutionOutcome>(args, 2);
    return with_action_scope(project_id, args.unsigned_int(3), args.opt_text(4),
                             [&](const ActionScope& scope) {
                               return agent_store::answer(
                                   actions::action_journal::store()->settle(scope, key, outcome));
                             });
  });

  dispatcher.register_handler("action_execution_acknowledge_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::vector<std::string> keys = args.texts(1);
    return with_action_scope(project_id, args.unsigned_int(2), args.opt_text(3),
                             [&](const ActionScope& scope) {
                               actions::action_journal::store()->acknowledge_many_after_marker(scope,
                                                                                             keys);
                               return nlohmann::ordered_json(nullptr);
                             });
  });

  dispatcher.register_handler("chat_action_scope_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::optional<std::string> source_message_id = args.opt_text(1);
    const std::string& thread_id = args.text(2);
    const std::string& action = args.text(3);
    const std::optional<std::string> server = args.opt_text(4);
    const std::uint64_t generation = args.unsigned_int(5);
    const std::optional<std::string> expected_org = args.opt_text(6);
    const AccountWrite write =
        opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
    std::optional<chat::HarnessActionAuthority> authority;
    // The lookup needs both the organisation and the source message; if either is absent, the
    // answer is built without an authority.
    if (expected_org && source_message_id) {
      authority = recovery::harness_recovery::store()->action_authority(project_id, thread_id,
                                                                     *source_message_id,
                                                                     *expected_org);
      // Only a turn the user asked for (or a go-on of one) carries its request's authority.
      if (authority && authority->turn_kind != chat::ChatTurnKind::User &&
          authority->turn_kind != chat::ChatTurnKind::Continuation)
        authority.reset();
    }
    // A discarded authority takes its model along with its request text, so another kind of turn
    // gets the same answer as a call without a source message.
    return agent_store::answer(action_scope_for(authority, action, server));
  });
}

}  // namespace zorv::app
