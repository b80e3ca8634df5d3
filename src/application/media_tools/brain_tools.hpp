#pragma once
// The brain tools of zorv-media over one client's or talent's brain: list_clients and
// list_talents (the roster of the active organisation), set_fact (a profile fact, or the single
// identity entry for the key "identity"), add_memory (one more memory item, or the identity
// entry for the kind "identity") and search_brain (identity, anchors, newest memories and facts,
// optionally narrowed by a query). The brain is named by `entity` (registry::resolve_entity).
//
// Handlers run on the dispatcher's blocking pool under its account write; every write goes
// through the brain stores. Failures throw AppError; argument errors are Client 400 texts that
// begin with a snake-case code.

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// {"clients", "count", "note"} / {"talents", "count", "note"}; the arguments are ignored.
nlohmann::json h_list_clients(const nlohmann::json& args);
nlohmann::json h_list_talents(const nlohmann::json& args);

// {"entityId", "entityName", "key", "kind", "note", "status", "value"}.
nlohmann::json h_set_fact(const nlohmann::json& args);
// {"entityId", "entityName", "kind", "memoryId", "memoryKind", "note", "status", "text"}.
nlohmann::json h_add_memory(const nlohmann::json& args);
// {"entityId", "entityName", "facts", "identity", "kind", "memories", "memoryTotal", "note",
//  "query", "researchAnchors"}.
nlohmann::json h_search_brain(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
