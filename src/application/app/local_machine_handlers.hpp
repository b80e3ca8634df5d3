#pragma once
// The local-machine tool family (granted folders, and later the desktop applications and the
// local shell) assembled in one place: each of its areas contributes its handler table here, and
// the family's one slot is filled once. Call at start-up, before the first tool call.

namespace zorv::app {

void install_local_machine_handlers();

}  // namespace zorv::app
