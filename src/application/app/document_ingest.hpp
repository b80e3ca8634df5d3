#pragma once
// The document ingest task that the add and digest commands start: it will read an entity's new
// documents into its memory in the background and report "doc-ingest" events. Until the
// knowledge commands' ingest is built it is a stand-in that starts nothing; uploaded documents
// are stored, listed and read as text, but not learned from.
//
// Threads: any thread; returns at once and never fails.

#include <string_view>

namespace zorv::shell {
class AppHandle;
}

namespace zorv::app {

// Starts a run for the entity (the stand-in: one info line under "zorv_lib::memory", nothing
// else). `app` may be null.
void spawn_document_ingest(const shell::AppHandle* app, std::string_view entity_id);

}  // namespace zorv::app
