/*
 * Turns the agent's loose JSON arguments into directions-store calls and the store's records back
 * into JSON answers. Listing needs only the project; reading, updating and deleting go through
 * find_look, which settles the project, the id and the loaded record before anything is written.
 * Nothing is kept here between calls: the store holds the state, and an update carries forward the
 * record returned by its latest write.
 */
#include "looks/look_records.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "directions/directions_store.hpp"
#include "json/json.hpp"
#include "looks/look_render.hpp"
#include "tools/agent_engines.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace look_records {
namespace {

using Json = nlohmann::json;
using directions_store::DirectionArtifact;

constexpr const char* kListNote =
    "Call get_look with a look id for the full compiled prompt and render metadata.";
constexpr const char* kDeleteNote = "Assets already rendered from this Look stay in the file's Assets.";
constexpr const char* kNothingToChange =
    "update_look changes nothing unless you pass name, prompt, engine and/or params.";

// The first usable text among `keys`, in order.
std::optional<std::string> first_text(const Json& args, std::initializer_list<const char*> keys) {
  // Key order is the precedence: when several spellings are usable, the first listed wins and the
  // rest are not read.
  for (const char* key : keys) {
    if (auto v = first_party_mcp::arg_str(args, key)) return v;
  }
  return std::nullopt;
}

struct FoundLook {
  std::string project_id;
  std::string look_id;  // as the caller sent it, trimmed
  DirectionArtifact look;
};

// The project is resolved before the id is checked, so a call wrong in both gets the project
// error.
FoundLook find_look(const Json& args, const char* tool) {
  FoundLook found;
  found.project_id = first_party_mcp::resolve_project(args);
  std::optional<std::string> id = first_text(args, {"lookId", "look_id"});
  if (!id) throw AppError::client(400, std::string(tool) + " requires lookId.");
  found.look_id = std::move(*id);
  // Any AppError from the store, not just a missing record, becomes the same 404 that points the
  // agent to list_looks.
  try {
    found.look = directions_store::get_direction(found.project_id, found.look_id);
  } catch (const AppError&) {
    throw look_not_found(found.look_id);
  }
  return found;
}

}  // namespace
}  // namespace look_records

nlohmann::json h_list_looks(const nlohmann::json& args) {
  using look_records::Json;
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto looks = directions_store::list_directions(project_id);
  Json rows = Json::array();
  for (const auto& look : looks) rows.push_back(look_list_row(look));
  return Json{{"count", looks.size()},
              {"file", project_id},
              {"looks", std::move(rows)},
              {"note", look_records::kListNote}};
}

nlohmann::json h_get_look(const nlohmann::json& args) {
  using look_records::Json;
  look_records::FoundLook found = look_records::find_look(args, "get_look");
  Json record;
  // A failed conversion is rethrown as AppError, the error type the handlers promise.
  try {
    record = json::to_value(found.look);
  } catch (const std::exception& e) {
    throw AppError::json(e.what());
  }
  return Json{{"file", found.project_id}, {"look", std::move(record)}};
}

nlohmann::json h_update_look(const nlohmann::json& args) {
  using look_records::Json;
  look_records::FoundLook found = look_records::find_look(args, "update_look");
  directions_store::DirectionArtifact look = std::move(found.look);
  Json changed = Json::array();

  if (auto name = first_party_mcp::arg_str(args, "name")) {
    look = directions_store::rename_direction(found.project_id, found.look_id, *name);
    changed.push_back("name");
  }
  if (auto prompt = look_records::first_text(args, {"prompt", "basePrompt", "base_prompt"})) {
    look = directions_store::set_base_prompt(found.project_id, found.look_id, *prompt);
    changed.push_back("prompt");
  }

  const std::optional<std::string> engine = look_records::first_text(args, {"engine", "model"});
  const auto params_it = args.find("params");
  const bool has_params = params_it != args.end() && params_it->is_object();
  if (engine || has_params) {
    // Starts from the stored object so that members the call does not name survive. Stored
    // {"engine":"a","steps":20} with engine "b" and params {"steps":30} becomes
    // {"engine":"b","steps":30}.
    Json merged = look.overrides && look.overrides->value().is_object() ? look.overrides->value()
                                                                         : Json::object();
    if (engine) merged["engine"] = *engine;
    if (has_params) {
      // Only the user grants consent to external providers; the agent's params never carry it.
      Json params = *params_it;
      first_party_mcp::strip_external_provider_opt_in(params);
      // The merge is shallow and runs after the engine argument: an "engine" member inside params
      // wins over it, a nested object replaces the stored one whole, and a null is stored as null.
      for (auto it = params.begin(); it != params.end(); ++it) merged[it.key()] = it.value();
    }
    // This second pass also covers members that came from the stored overrides, which the pass
    // over params cannot reach.
    first_party_mcp::strip_external_provider_opt_in(merged);
    look = directions_store::set_overrides(found.project_id, found.look_id, std::move(merged));
    changed.push_back("overrides");
  }

  // Nothing has been written when this throws, since each branch that writes also adds to
  // `changed`. An empty params object still counts as a change.
  if (changed.empty()) throw AppError::client(400, look_records::kNothingToChange);
  Json out = look_json(found.project_id, look);
  out["changed"] = std::move(changed);
  return out;
}

nlohmann::json h_delete_look(const nlohmann::json& args) {
  using look_records::Json;
  // The record is loaded before the delete because the answer takes the look's name from this
  // copy.
  look_records::FoundLook found = look_records::find_look(args, "delete_look");
  directions_store::delete_direction(found.project_id, found.look_id);
  return Json{{"deleted", true},
              {"file", found.project_id},
              {"lookId", found.look_id},
              {"name", found.look.name},
              {"note", look_records::kDeleteNote}};
}

}  // namespace zorv::looks
