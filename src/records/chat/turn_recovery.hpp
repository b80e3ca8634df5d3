/*
 * Defines the plain structs of a recovery entry and pairs each with a Describe specialization that
 * gives its JSON form. HarnessRecoveryRecord nests the key, the message, the optional authority
 * and the phase, so converting a record also uses the descriptions of those types. Nothing here
 * checks the contents of a field.
 */
#pragma once
// The records of one turn-recovery entry: the identity of a reply (HarnessRecoveryKey), the
// request that authorised the turn's actions (HarnessActionAuthority), how far reconciliation
// has come (HarnessRecoveryPhase) and the entry itself (HarnessRecoveryRecord). They carry data
// only; the turn-recovery store owns every rule about them.
// Plain values that own their texts and nested records.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/chat_request.hpp"
#include "chat/message.hpp"
#include "json/json.hpp"

namespace zorv::chat {

struct HarnessRecoveryKey {
  // An absent owner differs from an empty one, so two keys that match in everything else are still
  // unequal if only one has an owner.
  std::optional<std::string> account_owner;
  std::string org_id;
  std::string context_id;
  std::string project_created_at;
  std::string thread_id;
  std::string message_id;
  bool operator==(const HarnessRecoveryKey&) const = default;
};

struct HarnessActionAuthority {
  std::string user_request;
  ChatTurnKind turn_kind = ChatTurnKind::Legacy;
  std::optional<std::string> model;
  bool operator==(const HarnessActionAuthority&) const = default;
};

// Pending is the phase a new record starts with.
enum class HarnessRecoveryPhase { Pending, ReceiptsDurable };

// Equality covers every field, timestamps and message included. To ask whether two records belong
// to the same reply, compare `key` instead.
struct HarnessRecoveryRecord {
  HarnessRecoveryKey key;
  std::string request_id;
  Message message;
  std::optional<HarnessActionAuthority> action_authority;
  HarnessRecoveryPhase phase = HarnessRecoveryPhase::Pending;
  // Both times are held as text and compared as text, so two spellings of one instant are unequal.
  std::string created_at;
  std::string updated_at;
  bool operator==(const HarnessRecoveryRecord&) const = default;
};

}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::HarnessRecoveryKey> {
  using K = zorv::chat::HarnessRecoveryKey;
  static constexpr std::string_view name = "HarnessRecoveryKey";
  static constexpr auto fields = ::zorv::json::field_table(
      field("accountOwner", &K::account_owner), field("orgId", &K::org_id),
      field("contextId", &K::context_id), field("projectCreatedAt", &K::project_created_at),
      field("threadId", &K::thread_id), field("messageId", &K::message_id));
};

template <> struct zorv::json::Describe<zorv::chat::HarnessActionAuthority> {
  using A = zorv::chat::HarnessActionAuthority;
  static constexpr std::string_view name = "HarnessActionAuthority";
  // Only `model` is optional here, and it is left out of the JSON when absent.
  static constexpr auto fields = ::zorv::json::field_table(
      field("userRequest", &A::user_request), field("turnKind", &A::turn_kind),
      field("model", &A::model, Default(), OmitWhenAbsent()));
};

template <> struct zorv::json::Describe<zorv::chat::HarnessRecoveryPhase> {
  using P = zorv::chat::HarnessRecoveryPhase;
  // These strings are the stored form of the phase, in snake case unlike the camel-case field
  // names. Renaming an enumerator is harmless to stored entries, but changing a string is not.
  static constexpr std::pair<P, std::string_view> variants[] = {
      {P::Pending, "pending"}, {P::ReceiptsDurable, "receipts_durable"}};
};

template <> struct zorv::json::Describe<zorv::chat::HarnessRecoveryRecord> {
  using R = zorv::chat::HarnessRecoveryRecord;
  static constexpr std::string_view name = "HarnessRecoveryRecord";
  // An absent authority leaves its key out instead of writing an empty object.
  static constexpr auto fields = ::zorv::json::field_table(
      field("key", &R::key), field("requestId", &R::request_id), field("message", &R::message),
      field("actionAuthority", &R::action_authority, OmitWhenAbsent()),
      field("phase", &R::phase), field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at));
};
