#pragma once
// Handlers of the image-engine panel's commands: the engine catalog (list_image_engines_cmd) and
// the readiness of one engine (comfy_status_cmd). Register before the first call.

namespace zorv::app {

class Dispatcher;

void register_image_engine_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
