#pragma once
// Pulled changes kept for a store that cannot apply them yet (planned posts, explore collections,
// media and brain operations): one durable record per change in
// activity/sync-parked/<workspace>/<hex digest>.json, so that the pull cursor may move on without
// losing them. Nothing is evicted: a parked record is the only local copy of its change.
//
// Whole-state kinds keep one record per (type, id), the newest seq; "brain_op" keeps one per
// (type, id, seq), since every operation counts. A record is never replaced by a lower seq (a full
// pull delivers history again). A record its reader refuses is quarantined, not fatal.
//
// Failures are AppError, thrown (the workspace id's refusal, Io of the writes). Any thread: the
// read-compare-write of one workspace's folder is serialised inside.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/wire.hpp"

namespace zorv::sync {

struct ParkedChange {
  RemoteChange change;
  std::string parked_at;  // RFC 3339
  bool operator==(const ParkedChange&) const = default;
};

// Kinds parked once per operation rather than once per entity.
inline constexpr std::string_view kBrainOpType = "brain_op";

// sync_dir() / "sync-parked" / <workspace>; Io error for an unsafe workspace id.
std::filesystem::path parked_dir(std::string_view workspace_id);
// Lower-case hex SHA-256 of type, a zero byte and id (and for "brain_op" a zero byte and the
// decimal seq); then ".json".
std::string parked_file_name(const RemoteChange& change);

// Keeps `change` for `workspace_id`. Answers false, writing nothing, when the stored record of
// its key has the same or a higher seq; true once the record is durably written.
bool park_pulled_change(std::string_view workspace_id, const RemoteChange& change);
// Every readable record of the workspace in seq order (ties by file name); none for a missing
// folder. Unreadable records are quarantined and left out.
std::vector<ParkedChange> load_parked(std::string_view workspace_id);
// Removes the record of the change's key when its seq is at most the change's (a newer record
// parked meanwhile stays). Answers whether a record went.
bool remove_parked(std::string_view workspace_id, const RemoteChange& change);

}  // namespace zorv::sync
