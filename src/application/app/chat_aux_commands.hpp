#pragma once
// Registration of the chat-side commands whose whole body is their binding: clearing a project's
// chats, the split-thread review, stopping design sessions and batches, finishing a looks
// generation, and the two QA hooks of the front end. Call once at start-up.

namespace zorv::app {

class Dispatcher;

void register_chat_aux_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
