/*
 * Runs the chat undo commands and computes fingerprints of created entities. A command that
 * reaches the undo store first opens an account write for its generation and expected
 * organisation; listing, registering and the row commands then also take the registry-ownership
 * lock. The order is the same throughout: account write, then registry lock, then store. Both are
 * scoped locals, so they are released in reverse once the answer has been built. The row commands
 * share undo_row_command and pass in just the store call that differs.
 */
#include "app/agent_store_commands.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/tool_ledger.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/internal/agent_store_support.hpp"
#include "directions/direction_artifact.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "types/board_records.hpp"
#include "undo/chat_undo.hpp"

namespace zorv::app {

namespace {

using undo::chat_undo::ChatUndoEntry;
using undo::chat_undo::ChatUndoPhase;
using undo::chat_undo::ChatUndoStep;

// Used both for a payload that names another organisation and for the project lookup at
// registration, so the two refusals read the same.
constexpr std::string_view kUndoNotInWorkspace = "That undo does not belong to the active workspace.";

// Only "delete_planned_post" names an organisation in its payload (its "org_id", when a string).
void check_undo_payload_org(std::string_view action, const nlohmann::json& payload,
                            const std::optional<std::string>& expected_org) {
  if (action != "delete_planned_post") return;
  // Stays none for a payload that is not an object, has no "org_id" or holds one that is not a
  // string; an org_id of 42 therefore counts as no organisation.
  std::optional<std::string> payload_org;
  if (payload.is_object()) {
    if (auto it = payload.find("org_id"); it != payload.end() && it->is_string())
      payload_org = it->get<std::string>();
  }
  // Two optionals are compared, so none matches none: a payload without an organisation passes
  // when the caller expects none, and gets a 403 when the caller expects "a".
  if (payload_org != expected_org) throw AppError::client(403, std::string(kUndoNotInWorkspace));
}

// A command on one undo row (row id, project id, generation, expected organisation): the store
// call runs under the account write and the registry-ownership lock.
template <class Op> nlohmann::ordered_json undo_row_command(const Args& args, Op&& op) {
  const std::string& row_id = args.text(0);
  const std::string& project_id = args.text(1);
  const std::uint64_t generation = args.unsigned_int(2);
  const std::optional<std::string> expected_org = args.opt_text(3);
  // Opened before the registry lock, as in the other handlers; taking the two in opposite orders
  // on different threads could deadlock.
  const AccountWrite write =
      opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
  const registry::RegistryOwnership owned = registry::lock_registry_ownership();
  // The store call and its conversion to JSON both finish before the lock and the account write go
  // out of scope. The expected organisation is handed on, so the store call is made for that
  // organisation as well.
  return agent_store::answer(op(row_id, project_id, expected_org));
}

// Moves one row a single phase step. The step is fixed by the command that was called and is not
// read from the arguments, so a front end cannot name a step of its own.
nlohmann::ordered_json undo_phase_step(const Args& args, ChatUndoStep step) {
  return undo_row_command(args, [step](const std::string& row_id, const std::string& project_id,
                                       const std::optional<std::string>& expected_org) {
    return undo::chat_undo::store()->transition_for_org(row_id, project_id, expected_org, step);
  });
}

// Reads the entity as a Record and hashes that record written back to JSON, so the hash follows
// the record's own form and not the layout of the JSON received. An entity that cannot be read as
// a Record throws and gets no fingerprint.
template <class Record> std::string undo_record_fingerprint(const nlohmann::json& entity) {
  auto read = json::from_value<Record>(entity);
  if (!read) throw read.error().to_app_error();
  return agent::tool_ledger::hash_args(json::to_value(*read));
}

}  // namespace

// Picks the reader and the hash by entity kind, matched exactly. Board items and directions share
// the record hash, while planned posts use the planner's own reader and fingerprint. Any other
// kind is a client error 400, so a new kind needs a branch here. Fingerprints are meant to be
// compared, so changing how one is computed makes it differ from those taken earlier.
std::string creation_undo_fingerprint(std::string_view entity_kind, const nlohmann::json& entity) {
  if (entity_kind == "board_item") return undo_record_fingerprint<types::BoardItem>(entity);
  if (entity_kind == "planned_post") return planner::fingerprint(planner::read_post(entity));
  if (entity_kind == "direction")
    return undo_record_fingerprint<directions_store::DirectionArtifact>(entity);
  throw AppError::client(400, fmt::format("Unsupported Creation Undo entity kind: {}", entity_kind));
}

void register_undo_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<ChatUndoEntry>("ChatUndoEntry");

  dispatcher.register_handler("chat_undo_list_cmd", [](const Args& args) {
    const std::uint64_t generation = args.unsigned_int(0);
    const std::optional<std::string> expected_org = args.opt_text(1);
    // The list spans projects, so the guard is on the account and needs no project id.
    const AccountWrite write =
        opened(begin_account_origin_command_at(generation, view(expected_org)));
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ChatUndoEntry& entry : undo::chat_undo::store()->list_for_org(expected_org))
      out.push_back(agent_store::answer(entry));
    return out;
  });

  dispatcher.register_handler("chat_undo_register_cmd", [](const Args& args) {
    // The whole entry comes from the front end, and its project_id decides which project the guard
    // is opened for; the fields set further down replace what was sent.
    ChatUndoEntry entry = agent_store::record_arg<ChatUndoEntry>(args, 0);
    const std::uint64_t generation = args.unsigned_int(1);
    const std::optional<std::string> expected_org = args.opt_text(2);
    const AccountWrite write =
        opened(begin_project_origin_command_at(entry.project_id, generation, view(expected_org)));
    // Checked before the registry lock is taken, so a mismatch throws with nothing registered.
    check_undo_payload_org(entry.action, entry.payload.value(), expected_org);
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    // Looked up under the registry lock, which stays held until the entry is registered; the
    // organisation and creation time copied below come from this one read.
    const types::Project project =
        agent_store::project_of_expected_org(entry.project_id, expected_org, kUndoNotInWorkspace);
    // The row's incarnation and phase are the store's to say, never the front end's.
    entry.org_id = project.org_id;
    entry.project_created_at = project.created_at;
    entry.phase = ChatUndoPhase::Ready;
    return agent_store::answer(undo::chat_undo::store()->register_entry(entry));
  });

  dispatcher.register_handler("chat_undo_begin_apply_cmd", [](const Args& args) {
    return undo_phase_step(args, ChatUndoStep::BeginApply);
  });
  dispatcher.register_handler("chat_undo_mark_applied_cmd", [](const Args& args) {
    return undo_phase_step(args, ChatUndoStep::MarkApplied);
  });

  // Consuming is a store call of its own and not a ChatUndoStep, so it goes straight to
  // undo_row_command.
  dispatcher.register_handler("chat_undo_consume_cmd", [](const Args& args) {
    return undo_row_command(args, [](const std::string& row_id, const std::string& project_id,
                                     const std::optional<std::string>& expected_org) {
      return undo::chat_undo::store()->consume_for_org(row_id, project_id, expected_org);
    });
  });

  dispatcher.register_handler("chat_undo_target_gone_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& action = args.text(1);
    const nlohmann::json& payload = args.json(2);
    const std::uint64_t generation = args.unsigned_int(3);
    const std::optional<std::string> expected_org = args.opt_text(4);
    const AccountWrite write =
        opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
    // Here the action comes from the caller and not from a stored row, so a "delete_planned_post"
    // payload for another organisation is refused before the store is asked.
    check_undo_payload_org(action, payload, expected_org);
    return nlohmann::ordered_json(undo::chat_undo::store()->target_gone(project_id, action, payload));
  });

  dispatcher.register_handler("chat_undo_restore_board_status_cas_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const nlohmann::json& payload = args.json(1);
    const std::uint64_t generation = args.unsigned_int(2);
    const std::optional<std::string> expected_org = args.opt_text(3);
    const AccountWrite write =
        opened(begin_project_origin_command_at(project_id, generation, view(expected_org)));
    // The payload is passed on as received, and the store's result becomes the answer without
    // agent_store::answer.
    return nlohmann::ordered_json(
        undo::chat_undo::store()->restore_board_status_cas(project_id, payload));
  });

  // Works on its two arguments alone: it takes no generation or organisation, opens no account
  // write and does not touch the undo store.
  dispatcher.register_handler("creation_undo_fingerprint_cmd", [](const Args& args) {
    return nlohmann::ordered_json(creation_undo_fingerprint(args.text(0), args.json(1)));
  });
}

}  // namespace zorv::app
