#pragma once
// The delivery export command: export_delivery_cmd writes the chosen assets of a project into a
// folder under a delivery preset (delivery/delivery_export.hpp) and answers the number of files
// written; with a zipStem that is not blank it writes one stored ZIP archive instead
// (delivery/stored_zip.hpp) and answers the number of asset names asked for. The preset is read by the "DeliveryPreset" reader installed here, which the gallery
// delivery command shares. Runs as a task; it blocks its worker while it copies and encodes.
//
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_delivery_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
