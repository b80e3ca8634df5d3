#pragma once
// The records of the push exchange with the sync server: a change as the server stores it
// (RemoteChange), the reply to a push (PushResponse) and the push body. Replies are read by the
// strict record layer: unknown keys skipped at every level, a known key twice refused, the array
// form accepted, only white space after the document. Pure functions, any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "sync/outbox.hpp"

namespace zorv::sync {

// One change as the server recorded it.
struct RemoteChange {
  std::int64_t seq = 0;
  std::string workspace_id;  // "" when absent; null does not read
  std::string entity_type;
  std::string entity_id;
  std::string op;
  std::optional<nlohmann::json> payload;  // absent and null both mean none
  std::string actor_id;
  std::string actor_name;  // "" when absent; null does not read
  bool operator==(const RemoteChange&) const = default;
};

// The reply to one push: the stored form of every pushed change, in push order, and the
// workspace's position after the push.
struct PushResponse {
  std::vector<RemoteChange> applied;
  std::int64_t cursor = 0;
  bool operator==(const PushResponse&) const = default;
};

}  // namespace zorv::sync

template <> struct zorv::json::Describe<zorv::sync::RemoteChange> {
  using T = zorv::sync::RemoteChange;
  static constexpr std::string_view name = "RemoteChange";
  static constexpr auto fields = ::zorv::json::field_table(
      field("seq", &T::seq), field("workspace_id", &T::workspace_id, Default()),
      field("entity_type", &T::entity_type), field("entity_id", &T::entity_id),
      field("op", &T::op), field("payload", &T::payload, Default()),
      field("actor_id", &T::actor_id), field("actor_name", &T::actor_name, Default()));
};

template <> struct zorv::json::Describe<zorv::sync::PushResponse> {
  using T = zorv::sync::PushResponse;
  static constexpr std::string_view name = "PushResponse";
  static constexpr auto fields = ::zorv::json::field_table(field("applied", &T::applied),
                                                           field("cursor", &T::cursor));
};

namespace zorv::sync {

// A push reply from its body bytes. The error text ends with the line and column of the fault.
[[nodiscard]] std::expected<PushResponse, json::JsonError> read_push_response(
    std::span<const std::uint8_t> body);

// {"changes": [...], "workspace_id": ...}: every change with all eight members, payload null
// when none. A JSON value, so its keys (and each change's) come out in ascending order.
nlohmann::json push_body(std::string_view workspace_id, std::span<const OutboxChange> changes);

}  // namespace zorv::sync
