#pragma once
// Registration of the commands that hand things to the desktop (share_items_cmd,
// open_external_cmd, clipboard_write_cmd) and of the file dialogs (pick_images, pick_file,
// pick_directory, save_text_file_cmd), with the reader of ShareDestination. The plug-ins are the
// call's application's (opener, clipboard, dialogs); a call without an application uses the
// process's opener, an in-memory clipboard and the headless dialogs. Every file an open-file
// dialog answers is recorded as a pick (shell::remember_picked_files), so the intake commands
// admit it. Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_desktop_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
