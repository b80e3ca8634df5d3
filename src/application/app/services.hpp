#pragma once
// Wires the areas to each other at start-up: each area reaches the ones above it through slots
// (neighbour services, hooks) that are filled here, and the command families are registered with
// the dispatcher.

namespace zorv::runtime {
class Executor;
}
namespace zorv::agent {
struct TurnToolServices;
}

namespace zorv::app {

class Dispatcher;
struct StartupHooks;

// Fills the cross-area service slots. Idempotent; call once before any command runs.
void install_services();
// The client brains' part of it: the brain blocks of chat turns and shot lists, the lessons of
// the agent, and the verdicts, references and learning digest of the outcome hook.
void install_client_brain_services();
// The sync engine's part of it: media sync's placement of pulled media and its upload drain (the
// brain operation slot is left as it is).
void install_sync_engine_slots();

// The scheduled job tools' seam, all ten members the scheduler's own job and watch operations.
// Part of start-up; the one place that wires them.
void install_cron_tool_ops();

// Puts the areas' start-up steps, command registrations and the seam check
// (report_seams_without_implementation, app/seam_check.hpp) into `hooks`.
void add_area_hooks(StartupHooks& hooks);

// The tool services of every agent turn, its built-in handlers on `blocking`.
agent::TurnToolServices turn_tool_services(runtime::Executor* blocking);

// Registers every command family.
void register_command_families(Dispatcher& dispatcher);

}  // namespace zorv::app
