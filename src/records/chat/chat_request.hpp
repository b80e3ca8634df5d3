#pragma once
// ChatRequest: the one argument of the chat turn command (read once, never written back), and
// ChatTurnKind, the kind of turn it starts, also stored by turn recovery. Reading follows the
// record conventions: object or positional array, unknown keys skipped, null only for the
// optional fields; an absent turn kind is "legacy".
// Plain values that own their texts and lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/message.hpp"
#include "json/json.hpp"

namespace zorv::chat {

// Read from a name ("recap") or a one-key object ({"recap": null}); written as the name.
enum class ChatTurnKind { Legacy, User, Continuation, Recap };

struct ChatRequest {
  std::string workspace_id;
  std::optional<std::string> project_created_at;
  std::optional<std::uint64_t> account_generation;
  std::optional<std::string> account_user_id;
  std::optional<std::string> org_id;
  std::optional<std::string> user_request;
  ChatTurnKind turn_kind = ChatTurnKind::Legacy;
  std::string message;
  std::vector<std::string> images;
  std::optional<std::string> model;
  std::string api_key;  // always sent empty; the key comes from the key store
  std::vector<Message> history;
  bool auto_route = false;
  bool enable_planning = false;
  std::optional<std::string> request_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> response_id;
  std::optional<std::string> focus;
  std::optional<std::string> agent_id;
  bool operator==(const ChatRequest&) const = default;
};

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::ChatTurnKind> {
  using K = zorv::chat::ChatTurnKind;
  static constexpr std::pair<K, std::string_view> variants[] = {
      {K::Legacy, "legacy"}, {K::User, "user"}, {K::Continuation, "continuation"},
      {K::Recap, "recap"}};
};

// The positional form follows from the table: elements 1 to 6 may run short (so 1 to 7 elements
// fail at index 7, `message`), 7 to 13 may not (8 to 13 elements fail at their own length), 14
// to 18 may.
template <> struct zorv::json::Describe<zorv::chat::ChatRequest> {
  using R = zorv::chat::ChatRequest;
  static constexpr std::string_view name = "ChatRequest";
  static constexpr auto fields = ::zorv::json::field_table(
      field("workspace_id", &R::workspace_id),
      field("project_created_at", &R::project_created_at, Default()),
      field("account_generation", &R::account_generation, Default()),
      field("account_user_id", &R::account_user_id, Default()),
      field("org_id", &R::org_id, Default()),
      field("user_request", &R::user_request, Default()),
      field("turn_kind", &R::turn_kind, Default(zorv::chat::ChatTurnKind::Legacy)),
      field("message", &R::message), field("images", &R::images),
      field("model", &R::model), field("api_key", &R::api_key),
      field("history", &R::history), field("auto_route", &R::auto_route),
      field("enable_planning", &R::enable_planning),
      field("request_id", &R::request_id, Default()),
      field("thread_id", &R::thread_id, Default()),
      field("response_id", &R::response_id, Default()), field("focus", &R::focus, Default()),
      field("agent_id", &R::agent_id, Default()));
};
