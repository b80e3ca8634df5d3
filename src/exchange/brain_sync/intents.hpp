#pragma once
// zorv::brain_sync intents: a local brain change recorded as a write-ahead change intent
// (store/change_intents, kind "brain_op") before it is written, and its publisher: the
// operation marked applied here, then queued as one "brain_op" upsert of the entity's workspace
// outbox. A pass publishes an intent left behind when its change is on the entity's disk (the
// item in the feed, the fact as the operation sets it, the documents gone, the brain cleared)
// and not yet in the outbox, and drops it otherwise.
//
// Locks: prepare_brain_change takes no brain lock (callable under brain_file_lock); the
// publisher takes state_mutex for the applied marks only, never across the outbox append.

#include <expected>
#include <string_view>

#include "core/error.hpp"
#include "memory/brain_ops.hpp"
#include "store/change_intents.hpp"

namespace zorv::brain_sync {

inline constexpr std::string_view kBrainOpIntent = "brain_op";

// Empty while signed out, for an unsafe id or an entity of no workspace (nothing is sent, as
// before); else the recorded intent, or the error of recording it.
[[nodiscard]] std::expected<change_intents::Prepared, AppError> prepare_brain_change(
    std::string_view entity_id, const memory::BrainChange& change);

// Installs the "brain_op" publisher.
void install_brain_op_publisher();

}  // namespace zorv::brain_sync
