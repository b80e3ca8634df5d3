#pragma once
// Media sync's services slot, filled from the sync engine (session, events), the brain's
// document sync and the runtime (background drains, shutdown), and the project store's media
// upload served by media sync.

#include <memory>

namespace zorv::runtime {
class Runtime;
}
namespace zorv::registry {
class MediaUploads;
}

namespace zorv::app {

// Installs the session and the events; with a runtime also its worker pool and shutdown token.
// Start-up only.
void install_media_sync_services(runtime::Runtime* rt);
// The project store's upload slot: media_sync::spawn_upload_for_scope.
std::shared_ptr<registry::MediaUploads> media_sync_uploads();

}  // namespace zorv::app
