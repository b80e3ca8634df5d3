#pragma once
// Handlers of the chat commands that reach a running agent turn: steer_chat_cmd and
// cancel_chat_cmd (chat_turn_admission.hpp). Call
// register_chat_commands once at start-up, before the first command is dispatched.

#include <string>

namespace zorv::app {

class Dispatcher;

// True when the running turn `request_id` took the text (see run_signals::steer).
bool steer_chat_cmd(const std::string& request_id, const std::string& text);

void register_chat_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
