#pragma once
// Handlers of the search commands: semantic_search_cmd (a client's or talent's memory entries
// nearest in meaning to a query, through the entity's embedding index) and search_content_cmd
// (the ranked hits of the local stores for a query and its scopes). Both only read and open no
// account guard. Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_search_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
