/*
 * Sends each pulled change to the registry list its entity type names and merges or removes rows
 * there, finding them through a map from id to position instead of scanning the list. Lookups go
 * through index_for, which picks the list's index in the RegistryMergeState and lets index_of
 * rebuild it when it no longer fits. The same state carries the field stamps and the superseded
 * fields from one change to the next. The boolean answers tell whether the list was changed.
 */
#include "sync/registry_merge.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "json/json.hpp"

namespace zorv::sync {

namespace {

using Json = nlohmann::json;
using RowIndex = RegistryMergeState::RowIndex;

template <class Row>
RowIndex& index_of(std::vector<Row>& rows, RowIndex& index) {
  // The index counts as current while it points at this vector and the row counts agree. Rewriting
  // an id in place alters neither, so code that does so has to null index.list. try_emplace keeps
  // the first position of a repeated id: ids a, b, a give a at 0 and b at 1.
  if (index.list != &rows || index.size != rows.size()) {
    index.first.clear();
    index.first.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) index.first.try_emplace(rows[i].id, i);
    index.list = &rows;
    index.size = rows.size();
  }
  return index;
}

RowIndex& index_for(RegistryMergeState& s, std::vector<types::Project>& r) {
  return index_of(r, s.projects);
}
RowIndex& index_for(RegistryMergeState& s, std::vector<types::Client>& r) {
  return index_of(r, s.clients);
}
RowIndex& index_for(RegistryMergeState& s, std::vector<types::Talent>& r) {
  return index_of(r, s.talents);
}
RowIndex& index_for(RegistryMergeState& s, std::vector<types::Org>& r) {
  return index_of(r, s.orgs);
}

// The merged JSON is read back as a Row before the list is touched, so a result that does not
// parse leaves the rows as they were.
template <class Row>
bool merge_rows(std::vector<Row>& rows, const RemoteChange& change, RegistryMergeState& state,
                bool workspace) {
  if (!change.payload) return false;
  // A copy, because the change is const while the workspace branch erases keys and merge_incoming
  // takes the payload by move.
  Json payload = *change.payload;
  state.stamps_touched = true;
  const std::string now = timefmt::now_rfc3339();

  RowIndex& index = index_for(state, rows);
  const auto found = index.first.find(change.entity_id);
  const std::optional<std::size_t> at =
      found == index.first.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  // A local row that cannot be written as JSON is merged as if there were none, but its position
  // stays in at, so the result replaces that row instead of adding a second one.
  std::optional<Json> local;
  if (at) {
    try {
      local = json::to_value(rows[*at]);
    } catch (const std::exception&) {
      local.reset();
    }
  }

  // Value and stamp go together, so the merge sees neither for a workspace already here. A
  // workspace new to the list keeps the created_at of the payload.
  if (workspace && local && payload.is_object()) {
    payload.erase("created_at");
    if (auto stamps = payload.find("_stamps"); stamps != payload.end() && stamps->is_object())
      stamps->erase("created_at");
  }

  field_stamps::StampMerge merged =
      field_stamps::merge_incoming(state.stamps, change.entity_type, change.entity_id,
                                   local ? &*local : nullptr, std::move(payload), now);
  if (!merged.changed) return false;
  std::expected<Row, json::JsonError> row = json::from_value<Row>(merged.merged);
  if (!row) return false;
  if (at) {
    if (row->id != rows[*at].id) index.list = nullptr;  // the row moved to another id
    rows[*at] = std::move(*row);
  } else {
    rows.push_back(std::move(*row));
    // Updating the size with the map spares a rebuild: with 3 rows the new one lies at 3 and the
    // size becomes 4. The index points at the vector object, not its buffer, so a reallocation by
    // push_back does not make it stale.
    index.first.try_emplace(rows.back().id, rows.size() - 1);
    index.size = rows.size();
  }

  const std::string actor = actor_or_teammate(change.actor_name);
  // Reached only once the row is stored, so the early returns above report no superseded fields.
  for (std::string& field : merged.superseded) {
    state.superseded.push_back(SupersededField{change.workspace_id, change.entity_type,
                                               change.entity_id, actor, std::move(field)});
  }
  return true;
}

template <class Row>
bool remove_rows(std::vector<Row>& rows, const RemoteChange& change, RegistryMergeState& state) {
  RowIndex& index = index_for(state, rows);
  // An unknown id is answered from the index, without a pass over the rows and without discarding
  // the index.
  if (!index.first.contains(change.entity_id)) return false;
  std::erase_if(rows, [&](const Row& row) { return row.id == change.entity_id; });
  index.list = nullptr;  // positions moved: rebuilt on the next lookup
  return true;
}

template <class Row>
KnownRegistryRow known_in(std::vector<Row>& rows, RegistryMergeState& state, std::string_view id) {
  RowIndex& index = index_for(state, rows);
  const auto found = index.first.find(std::string(id));
  if (found == index.first.end()) return {};
  // An existing row without a workspace gives found with an empty org_id, which a caller can tell
  // apart from a missing row.
  return KnownRegistryRow{true, rows[found->second].org_id};
}

}  // namespace

KnownRegistryRow find_registry_row(types::Registry& registry, RegistryMergeState& state,
                                   std::string_view entity_type, std::string_view entity_id) {
  if (entity_type == "project") return known_in(registry.projects, state, entity_id);
  if (entity_type == "client") return known_in(registry.clients, state, entity_id);
  if (entity_type == "talent") return known_in(registry.talents, state, entity_id);
  return {};
}

bool merge_upsert(std::vector<types::Client>& rows, const RemoteChange& change,
                  RegistryMergeState& state) {
  return merge_rows(rows, change, state, false);
}
bool merge_upsert(std::vector<types::Talent>& rows, const RemoteChange& change,
                  RegistryMergeState& state) {
  return merge_rows(rows, change, state, false);
}
bool merge_upsert(std::vector<types::Project>& rows, const RemoteChange& change,
                  RegistryMergeState& state) {
  return merge_rows(rows, change, state, false);
}
bool merge_workspace(std::vector<types::Org>& rows, const RemoteChange& change,
                     RegistryMergeState& state) {
  return merge_rows(rows, change, state, true);
}

bool apply_one(types::Registry& registry, const RemoteChange& change, RegistryMergeState& state) {
  const bool upsert = change.op == "upsert";
  const bool remove = change.op == "delete";
  if (!upsert && !remove) return false;
  const std::string& type = change.entity_type;
  if (type == "client") {
    return upsert ? merge_upsert(registry.clients, change, state)
                  : remove_rows(registry.clients, change, state);
  }
  if (type == "talent") {
    return upsert ? merge_upsert(registry.talents, change, state)
                  : remove_rows(registry.talents, change, state);
  }
  if (type == "project") {
    return upsert ? merge_upsert(registry.projects, change, state)
                  : remove_rows(registry.projects, change, state);
  }
  // A workspace delete falls through to false, so no workspace row is removed here.
  if (type == "workspace" && upsert) return merge_workspace(registry.orgs, change, state);
  return false;
}

}  // namespace zorv::sync
