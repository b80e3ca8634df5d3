#pragma once
// The explore vault's commands: explore_load_vault_cmd (the vault's compact JSON) and
// explore_save_vault_cmd (null) over the vault store, explore_import_bytes_cmd and
// explore_import_paths_cmd (the import's result, compact), the edits (patch and remove an item,
// upsert and delete a collection or a saved search, merge a vault: the committed vault),
// explore_queue_mirror_cmd (the vault), explore_flush_mirror_cmd (the flush's result) and
// explore_install_pack_cmd (the install's result), explore_export_sync_cmd (the envelope of the
// shared slice), and the readers of the vault's records,
// "ExploreCollection", "ExploreSavedSearch" and "ExploreVault", so that
// explore_upsert_collection_cmd ("col"), explore_upsert_saved_search_cmd ("ss") and the vault save
// and merge commands ("vault") refuse a record that does not read, naming the command and the
// key, before any handler runs. The other handlers register here as their operations are built.
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_explore_commands(Dispatcher& dispatcher);

// The project inventory of the agent's prompt counts the items of the stored vault (their id,
// name and project). Call at start-up, before the first turn.
void install_explore_surface_source();

}  // namespace zorv::app
