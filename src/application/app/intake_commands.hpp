#pragma once
// Registration of the intake commands that bring a file from the user's disk, or bytes the front
// end holds, into a chat scope's image folder (save_image, import_image_path,
// save_image_from_path_cmd, save_media_from_path_cmd, attach_file_from_path_cmd), and of
// read_image_data_url. A path from the front end is admitted first (workspace::open_local_source
// with the scope: a picked file, a granted folder, or the scope's own image folder) and the bytes
// stored are read from the admitted descriptor. Call once at start-up, before the first command
// is dispatched.

namespace zorv::app {

class Dispatcher;

void register_intake_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
