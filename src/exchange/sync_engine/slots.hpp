#pragma once
// zorv::sync_engine slots: the appliers of pulled changes that live in areas above the pull
// (media sync's placement of a pulled medium, brain sync's remote operation) and media sync's
// upload drain of a sync pass. The application installs them at start-up; this area includes
// neither of their areas. While the media or brain slot is empty the pull parks those changes
// (sync/parked_changes) and replays them once the slot is filled.
//
// Threads: any; a call takes a copy of the installed slots, so a slot may be swapped while a pull
// runs (the pull in flight keeps the copy it took).

#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sync/config.hpp"
#include "sync/wire.hpp"

namespace zorv::http {
class Client;
}

namespace zorv::sync_engine {

// Applies one pulled change with the pull's configuration and HTTP client: true when it was
// applied, false when it was not (the cursor moves past it), an AppError stops the pull.
using PulledChangeApplier = std::function<std::expected<bool, AppError>(
    const sync::SyncConfig& config, const http::Client& client, std::string_view workspace_id,
    const sync::RemoteChange& change)>;

// Applies consecutive pulled changes of one type in order: for each, true when it was applied,
// false when not; an AppError stops the pull.
using PulledRunApplier = std::function<std::expected<std::vector<bool>, AppError>(
    const sync::SyncConfig& config, const http::Client& client, std::string_view workspace_id,
    std::span<const sync::RemoteChange> changes)>;

// Media sync's upload drain of one workspace for a sync pass.
struct MediaUploadDrain {
  // Whether the workspace has queued, sending or spooled uploads (metadata only).
  std::function<bool(std::string_view workspace_id)> has_pending_uploads;
  // One drain; answers whether there was work.
  std::function<std::expected<bool, AppError>(const sync::SyncConfig& config,
                                              std::string_view workspace_id)>
      drain_pending_uploads;
  explicit operator bool() const { return has_pending_uploads && drain_pending_uploads; }
};

struct Slots {
  PulledChangeApplier media;     // "media" changes (op "upsert" only reaches it)
  PulledChangeApplier brain_op;  // "brain_op" changes other than "delete"
  // Runs of "brain_op" changes other than "delete", used with brain_op installed; answers as
  // brain_op would for each in turn.
  PulledRunApplier brain_op_run;
  MediaUploadDrain drain_media_uploads;
};

// The installed upload drain for one workspace of a sync pass: the queue is looked at under an
// account write of the configuration's generation, and drained only when there is work. Never
// throws: a failure is logged at debug level ("media upload drain {} failed: {}") and answers
// false. True when nothing failed, also when no drain is installed.
bool drain_media_uploads(const sync::SyncConfig& config, std::string_view workspace_id);

// Installs the slots; answers the previous ones.
Slots set_slots(Slots slots);
// A copy of the installed slots.
Slots slots();

}  // namespace zorv::sync_engine
