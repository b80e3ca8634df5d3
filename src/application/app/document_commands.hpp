#pragma once
// Handlers of the client document commands: list, add from bytes or from a path, delete,
// download, open, preview, text and digest of one brain entity's documents (clientId names a
// client or a talent alike). Thin adapters over clients::documents; the two adds (after a
// successful add) and the digest start the document ingest (spawn_document_ingest). None takes
// an account guard: they act on the entity folder under the current data root.
//
// Threads: list, delete and digest run on the event loop, the others as worker-pool tasks.
// Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_document_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
