#pragma once
// zorv::looks look_records: the agent's tools over a project's saved looks: list them newest
// first, read one whole, change its name, base prompt, engine and render parameters, delete it.
//
// Each handler resolves the project from the call's arguments first (resolve_project, its error
// unchanged). A look that cannot be loaded, for whatever reason, is Client 404 quoting the trimmed
// id the caller sent. Failures throw AppError. Threads: any (the dispatcher's blocking pool); the
// directions store serialises the writes.

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks {

// {"count", "file", "looks" (look_list_row of each, newest first), "note"}.
nlohmann::json h_list_looks(const nlohmann::json& args);
// {"file", "look": the stored record, keys sorted}.
nlohmann::json h_get_look(const nlohmann::json& args);
// Name, then prompt, then overrides, each its own store write on the record the previous one
// returned, so a failed write leaves the earlier steps saved. The overrides are the stored ones
// (when an object) with the engine and then the members of an object `params` over them; the
// user-only consent key for external providers is never taken from the agent. Answers look_json
// of the last record with "changed".
nlohmann::json h_update_look(const nlohmann::json& args);
// {"deleted": true, "file", "lookId" (as sent, trimmed), "name", "note"}; rendered images stay.
nlohmann::json h_delete_look(const nlohmann::json& args);

}  // namespace zorv::looks
