#pragma once
// The explore vault's commands. For now the readers of the vault's records: "ExploreCollection",
// "ExploreSavedSearch" and "ExploreVault", so that explore_upsert_collection_cmd ("col"),
// explore_upsert_saved_search_cmd ("ss") and the vault save and merge commands ("vault") refuse a
// record that does not read, naming the command and the key, before any handler runs; the
// handlers register here beside them as their operations are built. Call once at start-up, before
// the first command.

namespace zorv::app {

class Dispatcher;

void register_explore_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
