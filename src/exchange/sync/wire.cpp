/*
 * Turns the bytes of sync replies into records, folds a pull's replay snapshot into its plain
 * change list, and builds the JSON body of a push. The readers check only the shape of a reply;
 * the workspace, order and range of its changes are checked in flatten_snapshot, and only when a
 * snapshot came along.
 */
#include "sync/wire.hpp"

#include <algorithm>
#include <iterator>

namespace zorv::sync {

namespace {

// The changes belong to `workspace_id` and their seq values rise strictly, the first above
// `floor`, none above `ceiling`.
bool holds_envelope(std::span<const RemoteChange> changes, std::string_view workspace_id,
                    std::int64_t floor, std::int64_t ceiling) {
  // Starting from the floor puts the first change under the same strict test as the rest: with
  // floor 5 and ceiling 8, seq 6, 8 passes, while 5, or 6, 6, or 9 fails. An empty list passes.
  std::int64_t last = floor;
  for (const RemoteChange& change : changes) {
    if (change.workspace_id != workspace_id || change.seq <= last || change.seq > ceiling)
      return false;
    last = change.seq;
  }
  return true;
}

}  // namespace

std::expected<PushResponse, json::JsonError> read_push_response(
    std::span<const std::uint8_t> body) {
  return json::from_bytes<PushResponse>(body);
}

std::expected<PullResponse, json::JsonError> read_pull_response(
    std::span<const std::uint8_t> body) {
  return json::from_bytes<PullResponse>(body);
}

std::expected<bool, AppError> PullResponse::flatten_snapshot(std::string_view workspace_id,
                                                             std::int64_t since) {
  if (!snapshot) return false;
  const ReplaySnapshot& replay = *snapshot;
  // Both lists are checked before anything moves, so a refusal leaves the reply intact. The
  // snapshot's cursor is the ceiling of one list and the floor of the other, which makes the
  // joined list rise strictly too.
  if (since != 0 || replay.cursor < 0 || cursor < replay.cursor ||
      !holds_envelope(replay.changes, workspace_id, 0, replay.cursor) ||
      !holds_envelope(changes, workspace_id, replay.cursor, cursor)) {
    return std::unexpected(AppError::config(std::string(kInvalidSnapshotEnvelope)));
  }
  // The local replay refers into the optional, so it must not be used once the snapshot is reset.
  std::vector<RemoteChange> all = std::move(snapshot->changes);
  snapshot.reset();
  all.reserve(all.size() + changes.size());
  std::move(changes.begin(), changes.end(), std::back_inserter(all));
  changes = std::move(all);
  return true;
}

nlohmann::json push_body(std::string_view workspace_id, std::span<const OutboxChange> changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const OutboxChange& change : changes) {
    nlohmann::json one = json::to_value(change);
    // to_value writes an absent payload as null already; a payload that holds null is the same.
    if (!one.contains("payload")) one["payload"] = nullptr;
    list.push_back(std::move(one));
  }
  nlohmann::json body = nlohmann::json::object();
  body["workspace_id"] = workspace_id;
  body["changes"] = std::move(list);
  return body;
}

}  // namespace zorv::sync
