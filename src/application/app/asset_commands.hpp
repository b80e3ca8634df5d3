#pragma once
// Handlers of the asset panel's commands over the project store: listing, metadata, automatic
// tagging (image_tagging.hpp), rating, renaming, deletion and version import, and
// rename_board_photo_cmd. Metadata, ratings, tagging and rename_board_photo_cmd open the
// active-project guard on the generation current at the call; the delete opens an account write
// for the front end's generation and checks its organisation under the registry ownership lock;
// the rename and the version import leave their writes to the store (the import reads only files
// the user picked or granted). Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_asset_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
