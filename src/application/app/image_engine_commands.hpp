#pragma once
// Handlers of the image-engine panel's commands: the engine catalog (list_image_engines_cmd),
// the readiness of one engine (comfy_status_cmd) and the start of the user's ComfyUI start
// script (start_comfyui_cmd). Register before the first call.

#include <filesystem>
#include <optional>

namespace zorv::app {

class Dispatcher;

void register_image_engine_commands(Dispatcher& dispatcher);

// The shell that start_comfyui_cmd runs the script with instead of /bin/bash; none restores it.
void set_comfyui_shell_for_testing(std::optional<std::filesystem::path> shell);

}  // namespace zorv::app
