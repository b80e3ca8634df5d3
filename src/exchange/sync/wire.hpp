#pragma once
// The records of the push and pull exchanges with the sync server: a change as the server stores
// it (RemoteChange), the reply to a push (PushResponse) and the push body, the reply to a pull
// (PullResponse) with its optional replay snapshot (ReplaySnapshot). Replies are read by the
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

#include "core/error.hpp"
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

inline constexpr std::string_view kUnrequestedSnapshot = "Unrequested sync replay snapshot";
inline constexpr std::string_view kInvalidSnapshotEnvelope = "Invalid sync replay snapshot envelope";

// A compacted replay of a workspace up to `cursor`, sent inside a pull reply.
struct ReplaySnapshot {
  std::int64_t cursor = 0;
  std::vector<RemoteChange> changes;  // rising seq, none above cursor (checked by flatten)
  bool operator==(const ReplaySnapshot&) const = default;
};

// The reply to one pull: the workspace's changes after the request's `since`, in server order.
struct PullResponse {
  std::vector<RemoteChange> changes;
  std::int64_t cursor = 0;                 // 0 when absent; null does not read
  std::optional<ReplaySnapshot> snapshot;  // absent and null both mean none

  // Checks the snapshot envelope against the pulled workspace and the request's `since` and, when
  // it holds, makes `changes` the snapshot's changes followed by the reply's own, with no snapshot
  // left. True when there was a snapshot, false (nothing changed) when there was none. Config
  // kInvalidSnapshotEnvelope when the envelope does not hold: `since` not 0, a negative snapshot
  // cursor or a reply cursor below it, a change of another workspace, or seq values that do not
  // rise strictly from above 0 (snapshot) or above the snapshot's cursor (reply) up to their
  // list's cursor. A refused reply is left as it was.
  [[nodiscard]] std::expected<bool, AppError> flatten_snapshot(std::string_view workspace_id,
                                                               std::int64_t since);

  bool operator==(const PullResponse&) const = default;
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

template <> struct zorv::json::Describe<zorv::sync::ReplaySnapshot> {
  using T = zorv::sync::ReplaySnapshot;
  static constexpr std::string_view name = "ReplaySnapshot";
  static constexpr auto fields = ::zorv::json::field_table(field("cursor", &T::cursor),
                                                           field("changes", &T::changes));
};

template <> struct zorv::json::Describe<zorv::sync::PullResponse> {
  using T = zorv::sync::PullResponse;
  static constexpr std::string_view name = "PullResponse";
  static constexpr auto fields = ::zorv::json::field_table(
      field("changes", &T::changes), field("cursor", &T::cursor, Default()),
      field("snapshot", &T::snapshot, Default()));
};

namespace zorv::sync {

// A push reply from its body bytes. The error text ends with the line and column of the fault.
[[nodiscard]] std::expected<PushResponse, json::JsonError> read_push_response(
    std::span<const std::uint8_t> body);

// A pull reply from its body bytes, by the same rules.
[[nodiscard]] std::expected<PullResponse, json::JsonError> read_pull_response(
    std::span<const std::uint8_t> body);

// {"changes": [...], "workspace_id": ...}: every change with all eight members, payload null
// when none. A JSON value, so its keys (and each change's) come out in ascending order.
nlohmann::json push_body(std::string_view workspace_id, std::span<const OutboxChange> changes);

}  // namespace zorv::sync
