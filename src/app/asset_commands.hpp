#pragma once
// Handlers of the asset commands that reach the project store's image renaming and version
// import: rename_board_photo_cmd (opens the active-project guard on the generation current at
// the call and holds it until the store has returned; the store opens its own account write
// inside it) and import_asset_version_cmd (a task; no guard: the store reads only files the
// user picked or granted). Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_asset_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
