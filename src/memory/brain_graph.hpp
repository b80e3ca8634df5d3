#pragma once
// zorv::memory brain graph: the entity's graph edges (".brain-graph.jsonl") and decisions
// (".brain-decisions.jsonl") in its folder. For now: their paths, the lock that every writer of
// the two files takes, and setting both aside when the brain is cleared.
//
// Threads: any thread. Locks: graph_lock_in is a blocking mutex per data root and entity id,
// held for one read-change-write of either file; it is taken after the disk barrier when both
// are needed and never across a wait for anything else.
// Failure: archive_graph_in answers the first failure to move a file aside (AppError Io);
// failed revision snapshots are only logged.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "store/fsutil.hpp"

namespace zorv::memory {

inline constexpr std::size_t kGraphBackups = 3;

// root / "clients" / id / ".brain-graph.jsonl" and ".brain-decisions.jsonl"; no check of the id.
std::filesystem::path graph_path_in(const std::filesystem::path& root, std::string_view entity_id);
std::filesystem::path decisions_path_in(const std::filesystem::path& root,
                                        std::string_view entity_id);

// The mutex of one entity's graph files under one data root (created on first use, kept for
// the life of the process).
std::shared_ptr<std::mutex> graph_lock_in(const std::filesystem::path& root,
                                          std::string_view entity_id);

// Under graph_lock_in: snapshots both stores with the reason "clear" (a failure is a warning),
// then moves each file aside as a recoverable backup (3 kept). Missing files are success; a
// failed move is the answer (the other file is still tried). The id must have passed the
// path-segment check.
[[nodiscard]] fsutil::Status archive_graph_in(const std::filesystem::path& root,
                                              std::string_view entity_id);

}  // namespace zorv::memory
