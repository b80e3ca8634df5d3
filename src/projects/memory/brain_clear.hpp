#pragma once
// zorv::memory brain clear: emptying a client's or talent's brain without deleting the entity.
// The feed's items go to the removal log, the feed, the embedding index and the graph files are
// moved aside as backups, the profile is replaced by an empty one (its former text in the audit
// row and in a backup). Documents, pictures and the entity's rows stay.
//
// Threads: any thread; both block on file access. Locks: for the current data root
// clear_brain_files_in holds the entity's disk barrier from reading the feed until the feed is
// gone and the empty profile written (the profile under brain_file_lock), so that no feed writer
// can put cleared items back; callers hold neither. The clear command holds the distillation
// lock and an account write around clear_client_memory. BrainOps is called with no lock of
// this module held.
// Failure: each step's failure stops the clear and is answered; steps already done stay done.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace zorv::memory {

inline constexpr std::string_view kClearReason = "clear";
inline constexpr std::string_view kRemoteClearReason = "remote-clear";

// Clears the brain files of one entity under `root`, in order: the id check; the feed's items
// (read tolerantly) logged as removed with `reason`; the "brain_clear" audit row (origin
// "remote-sync" for "remote-clear", else "local"); the feed moved aside (3 backups); an empty
// profile saved with a backup; the embedding index moved aside; the graph files archived.
[[nodiscard]] std::expected<void, AppError> clear_brain_files_in(
    const std::filesystem::path& root, std::string_view entity_id, std::string_view reason,
    std::optional<std::string_view> actor);

// The user's clear of a brain at the current data root: the clear with the local actor and the
// reason "clear"; then "brain.cleared" in the organisation's activity log when a client row with
// an organisation has the id (failures ignored), the breadcrumb, and the brain-sync "clear".
// Nothing after a failed clear.
[[nodiscard]] std::expected<void, AppError> clear_client_memory(std::string_view entity_id);

}  // namespace zorv::memory
