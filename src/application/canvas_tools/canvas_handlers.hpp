#pragma once
// The DesignCanvas family of the built-in tool servers (zorv-canvas): one installer that fills
// the family's slot. Handlers added later join its table here rather than installing a second
// table over it. Call at start-up, before the first tool call (tests may call it again).

namespace zorv::canvas_tools {

void install_design_canvas_handlers();

}  // namespace zorv::canvas_tools
