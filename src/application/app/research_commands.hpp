#pragma once
// Handlers of the research entity commands: set_research_entity_cmd captures a research context
// for the caller's expected generation and, under it, stores or clears the research entity.
// Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_research_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
