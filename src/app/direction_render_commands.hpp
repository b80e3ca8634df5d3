#pragma once
// Handlers of the looks screen's render-side commands: the preview of what the prompt improver
// makes of a saved look's prompt for the engine that would render it
// (preview_improved_prompt_cmd). Register before the first call.

namespace zorv::app {

class Dispatcher;

void register_direction_render_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
