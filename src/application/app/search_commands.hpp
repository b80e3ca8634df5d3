#pragma once
// Handlers of the search commands: semantic_search_cmd (a client's or talent's memory entries
// nearest in meaning to a query, through the entity's embedding index). It only reads and opens
// no account guard. Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_search_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
