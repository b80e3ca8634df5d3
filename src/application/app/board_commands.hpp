#pragma once
// Handlers of the front end's board document commands: loading and saving a board, item, edge
// and note edits, the photo list and image references, the clean-up of photos whose files are
// gone, and review statuses with their client outcomes (board_edits, client_outcomes). Each
// opens its guard first and holds it until it returns: the active-project guard on the
// generation current at the call, or for the commands that must not outlive what the user saw
// (delete_board_item_cmd, delete_board_item_if_fingerprint_cmd, set_board_status_cmd) the
// project-origin guard on the front end's generation and organisation. Call once at start-up,
// before the first command is dispatched.

#include <string>
#include <string_view>

namespace zorv::app {

class Dispatcher;

void register_board_commands(Dispatcher& dispatcher);

// The readable name of an asset file for a client's memory: the last "/" segment without its
// extension, "-" and "_" as spaces, words of only decimal digits and hexadecimal words longer
// than 5 characters dropped ("shoots/brand_hero-shot_2024_a3f9c2d1.png" is "brand hero shot");
// when nothing is left, the spaced stem unchanged.
std::string clean_asset_name(std::string_view file_name);

}  // namespace zorv::app
