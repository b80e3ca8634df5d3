#pragma once
// Handlers of the chat-side commands over the agent's stores: chat undo and the creation
// fingerprint, action executions and the chat action scope, turn recovery, task plans and design
// sessions. Each is a synchronous guarded adapter: it checks the account generation and the
// organisation the front end expects (and, where the store needs it, the project's organisation)
// before any store is touched, then calls one store operation and answers its result in the
// record's JSON form. Lock order: the account write (the guard), then the registry ownership
// lock, then the store's own lock inside the store; released in reverse. The stores are reached
// through the seams of src/agent; a store whose seam is not installed answers its not-available
// error.
//
// Call the register functions once at start-up, before the first command is dispatched.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace zorv::app {

class Dispatcher;

// Whether one action of a reply lies within the page scope of the request that started its
// turn, and whether the reply may pin items to the board (camel-case keys in this order).
struct ChatActionScope {
  bool allowed = true;
  std::string user_request;
  bool can_pin = false;
  std::optional<std::string> model;
  bool operator==(const ChatActionScope&) const = default;
};

// The fingerprint that the delete-if-unchanged command of the entity's kind compares: the entity
// read as its record ("board_item", "planned_post" or "direction", exact case), written back and
// hashed with agent::tool_ledger::hash_args. Throws AppError Json when the entity does not read,
// Client 400 "Unsupported Creation Undo entity kind: {kind}" for another kind.
std::string creation_undo_fingerprint(std::string_view entity_kind, const nlohmann::json& entity);

void register_undo_commands(Dispatcher& dispatcher);
void register_action_commands(Dispatcher& dispatcher);
void register_recovery_commands(Dispatcher& dispatcher);
void register_task_commands(Dispatcher& dispatcher);
void register_design_session_commands(Dispatcher& dispatcher);
// All five families.
void register_agent_store_commands(Dispatcher& dispatcher);

}  // namespace zorv::app

template <> struct zorv::json::Describe<zorv::app::ChatActionScope> {
  using S = zorv::app::ChatActionScope;
  static constexpr std::string_view name = "ChatActionScope";
  static constexpr auto fields = ::zorv::json::field_table(
      field("allowed", &S::allowed), field("userRequest", &S::user_request),
      field("canPin", &S::can_pin), field("model", &S::model));
};
