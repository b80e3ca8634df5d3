#pragma once
// Handlers of the generation-run checkpoint commands (gen_run_checkpoint_load_cmd, _save_cmd and
// _clear_cmd) over imagegen::gen_checkpoint. Each opens the active-project guard at the sent
// generation (or the current one) before anything else and holds it until the store call has
// returned. Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_gen_checkpoint_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
