#pragma once
// Handlers of the media commands over media sync and the project store: the download of a
// placeholder's original (a task; it streams the file and commits it only while the marker
// still names the same medium) and a project's media policy. The policy is read and written
// under an account write for the generation current at the call: a write that cannot open
// stores nothing (the read then answers the computed policy). Call once at start-up, before
// the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_media_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
