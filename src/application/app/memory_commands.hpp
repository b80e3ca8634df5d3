#pragma once
// Handlers of the memory engine's own commands: memory_list_revisions (the revisions of one of a
// client's or talent's brain stores, newest first; it only reads and opens no account guard),
// memory_restore_revision (a store put back to one of its revisions, under the entity's learning
// lock and an account write for the generation current when it started) and
// clear_client_memory_cmd (the user's clear of a client's or talent's brain, under the learning
// lock and the guard of a brain's owner); the profile fact commands (delete, pin, update, the onboarding upsert),
// the list and restore of removed memories and the list and acknowledgement of facts set aside,
// which take no account guard; the note commands add_client_note_cmd and add_client_memory_cmd
// (one typed memory into the brain, with best-effort sync, profile fold, activity row and a
// time-bounded vector entry) and brain_nudges_cmd (a draft checked against the client's brain);
// and search_client_memory (the brain screen's search, on a task, without a lock or an account
// guard). Call once at start-up, before the first command is dispatched.

namespace zorv::app {

class Dispatcher;

void register_memory_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
