#pragma once
// Handlers of the front end's photo commands: a photo from bytes or from a file on this
// computer (each starts the image tagging task for the stored file and does not wait for it)
// and an asset of the project placed on the board. Each opens the active-project guard on the
// generation current at its start; the path command opens it, drops it before reading the file
// and opens it again on the same generation, so an account switch during the read fails it and
// stores nothing. The path command reads only a file the user picked or one in a granted folder
// (registry import rules). Both photo commands refuse bytes that are no known image, whatever
// the file name says (board::add_board_photo: Client 400 "Not an image: {file name}"), before
// anything is stored. Call once at start-up.

namespace zorv::app {

class Dispatcher;

void register_board_photo_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
