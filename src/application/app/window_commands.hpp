#pragma once
// Handlers of the window commands show_window_menu and set_window_theme: their arguments are
// checked by the dispatcher, and they answer null and change nothing (this shell draws no window
// menu and no window frame). Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_window_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
