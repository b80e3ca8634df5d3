#pragma once
// The delivery commands: export_delivery_cmd writes the chosen assets of a project into a folder
// under a delivery preset (delivery/delivery_export.hpp) and answers the number of files written;
// with a zipStem that is not blank it writes one stored ZIP archive instead
// (delivery/stored_zip.hpp) and answers the number of asset names asked for. Its folder is
// checked once, before anything is written, to be an existing folder outside the application's
// own trees (fsutil::user_destination).
// deliver_gallery_upload_cmd renders them into a scratch folder and uploads each file to the
// media service (delivery/gallery_upload.hpp), answering [{"filename","mediaId"}, ...]. Both
// read their preset with the "DeliveryPreset" reader installed here. Each runs as a task; it
// blocks its worker while it copies, encodes and uploads.
//
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_delivery_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
