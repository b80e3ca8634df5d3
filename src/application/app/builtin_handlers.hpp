#pragma once
// Handlers of the commands served by the application frame itself. Call once at start-up,
// before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_builtin_handlers(Dispatcher& dispatcher);

}  // namespace zorv::app
