#pragma once
// Handlers of the chat panel's commands on threads, history, split threads, layout and posted
// messages:
// - thread commands (list, create, rename, archive, choose the agent), history of "general"
//   (load_chat_history, save_chat_history, append_system_message_cmd) and of any thread, and
//   the two posting commands, each behind the chat context guard (begin_chat_context_command);
// - the paid Look receipt (chat_post_detached_terminal_cmd), which names its organisation: its
//   id must be a path segment, then an account write on the expected generation, the account
//   owner when a user is expected, and the context's organisation (none for "home");
// - the chat layout commands behind the active-project guard;
// - keeping or merging a split thread: no organisation check, but an account write on the
//   current generation around the folder resolution and the repair, so that none runs into an
//   account transition.
// Every guarded command holds its account write until its last store call has returned; the
// stores serialise their files under their own locks. Call register_chat_panel_commands once at
// start-up, before the first command is dispatched.

#include <string>

#include "chat/message.hpp"

namespace zorv::app {

class Dispatcher;

// The system message appended by append_system_message_cmd: an id of 8 lower-case hexadecimal
// digits (the head of a random version-4 UUID), role "system", the text unchanged, no images,
// the current UTC time.
chat::Message system_message(std::string text);

void register_chat_panel_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
