#pragma once
// Handlers of the client and talent commands: create, detail, list, the guarded edits (name,
// colour, monogram, talent booking), the client picture, link and unlink to a project and the
// delete. Thin adapters over registry::clients and registry::talent. Also
// record_generation_outcome_cmd, the Looks page's verdict handed to the client brain of the
// project (clients/outcomes), answered at once and without an account guard.
//
// Guards: the edits open the client- or talent-origin guard; link and unlink the project-origin
// guard and then the entity's organisation check; the deletes wait for the entity's
// distillation lock, then open the account-origin guard and hand the lock to the store. Each
// holds its account write until the store call has returned (link_client_to_project_cmd
// releases it before the memory distillation, which opens its own writes).
//
// Threads: the task commands run on the worker pool. A delete, and the distillation after a
// client link, may wait a long time (for a distillation lock, for model calls); they declare
// themselves long-running first, so the pool adds a thread in their place and the wait never
// starves other tasks. Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_client_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
