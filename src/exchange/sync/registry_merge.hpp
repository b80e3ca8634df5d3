#pragma once
// The registry side of a pulled batch: apply_one applies one validated registry change to the
// batch's in-memory registry, merging an upserted client, talent, project or workspace row field
// by field with the local row under the field stamps (merge_upsert, merge_workspace), or
// removing the rows a delete names. Nothing here writes a file; the batch commits the registry
// and the working stamps together at its end and only then announces the superseded fields.
//
// Nothing fails: a change without payload, a merge without change and a merged row that does
// not read back are "not applied". One state per batch and registry, on one thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/applied.hpp"
#include "sync/field_stamps.hpp"
#include "sync/wire.hpp"
#include "types/registry.hpp"

namespace zorv::sync {

struct RegistryMergeState {
  field_stamps::StampStore stamps;         // the working copy the merges change
  std::vector<SupersededField> superseded;  // in merge order
  bool stamps_touched = false;              // a merge with a payload ran

  // Where the first row of each id lies in one list of the registry. Built on the first lookup,
  // kept right as rows are appended, rebuilt after rows were removed.
  struct RowIndex {
    const void* list = nullptr;
    std::size_t size = 0;
    std::unordered_map<std::string, std::size_t> first;
  };
  RowIndex projects, clients, talents, orgs;
};

// The first project, client or talent row of that id ("project", "client", "talent"), found
// through the state's index: whether there is one and its org_id. Nothing found for any other
// type.
struct KnownRegistryRow {
  bool found = false;
  std::optional<std::string> org_id;
};
KnownRegistryRow find_registry_row(types::Registry& registry, RegistryMergeState& state,
                                   std::string_view entity_type, std::string_view entity_id);

// Routes by entity type and op: an upsert of a client, talent or project merges, a workspace
// upsert goes through merge_workspace, a delete of the first three removes every row with that
// id (applied when one was removed; stamps untouched); anything else is not applied.
bool apply_one(types::Registry& registry, const RemoteChange& change, RegistryMergeState& state);

// Merges the pulled row into the first local row with the change's id, or appends it.
bool merge_upsert(std::vector<types::Client>& rows, const RemoteChange& change,
                  RegistryMergeState& state);
bool merge_upsert(std::vector<types::Talent>& rows, const RemoteChange& change,
                  RegistryMergeState& state);
bool merge_upsert(std::vector<types::Project>& rows, const RemoteChange& change,
                  RegistryMergeState& state);
// The same over the workspace rows, except that an existing workspace keeps its created_at and
// its stamp.
bool merge_workspace(std::vector<types::Org>& rows, const RemoteChange& change,
                     RegistryMergeState& state);

}  // namespace zorv::sync
