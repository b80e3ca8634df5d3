#pragma once
// Handlers of the asset panel's commands over the project store: listing, metadata, automatic
// tagging (image_tagging.hpp), rating, renaming, deletion and version import, and
// rename_board_photo_cmd. Metadata, ratings, tagging and rename_board_photo_cmd open the
// active-project guard on the generation current at the call; the delete opens an account write
// for the front end's generation and checks its organisation under the registry ownership lock;
// the rename and the version import leave their writes to the store (the import reads only files
// the user picked or granted). export_assets_cmd copies chosen asset files as they are into a
// folder the user picked (export_assets). Call once at start-up, before the first command is
// dispatched.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::app {

class Dispatcher;

// Copies each named file of the project's "images" folder, in order, onto the same name in
// `dest` (an existing file or link there replaced, through a new temporary file; the source's
// permission bits kept) and answers how many were copied; a name with no file is skipped.
// Errors: the project id's or a name's segment check (the copies before it stay), Client 400 when
// `dest` is no existing folder or lies inside the application's own trees
// (fsutil::user_destination, checked before the first copy), Io for a copy. Blocks for the
// copies; any thread.
std::uint32_t export_assets(std::string_view project_id, const std::vector<std::string>& names,
                            const std::filesystem::path& dest);

void register_asset_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
