/*
 * Answers the scope editor's four commands by handing each to the scopes store and turning the
 * outcome into JSON. The two reads pass straight through, while the two writes work on the data
 * root and rethrow a failed store result as an exception, so their handlers return only after the
 * write has succeeded.
 */
#include "app/scope_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "workspace/scopes.hpp"

namespace zorv::app {

namespace {

}  // namespace

nlohmann::ordered_json scopes_list_cmd() { return record_answer(scopes::list_scopes()); }

nlohmann::ordered_json scope_tool_names_cmd() { return record_answer(scopes::registry_tool_names()); }

nlohmann::ordered_json scope_update_cmd(const scopes::Scope& scope) {
  if (auto saved = scopes::save_scope_in(fsutil::data_root(), scope); !saved) {
    throw std::move(saved.error());
  }
  // Reads the scope back by its id instead of echoing the argument, so the caller sees what the
  // store now holds.
  return record_answer(scopes::scope_for_tracked(scope.id).scope);
}

nlohmann::ordered_json scope_reset_cmd(const std::string& scope_id) {
  if (auto reset = scopes::reset_scope_in(fsutil::data_root(), scope_id); !reset) {
    throw std::move(reset.error());
  }
  return nullptr;
}

void register_scope_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<scopes::Scope>("Scope");
  dispatcher.register_handler("scopes_list_cmd", [](const Args&) { return scopes_list_cmd(); });
  dispatcher.register_handler("scope_tool_names_cmd",
                              [](const Args&) { return scope_tool_names_cmd(); });
  dispatcher.register_handler("scope_update_cmd", [](const Args& args) {
    auto scope = json::from_value<scopes::Scope>(args.json(0));
    // The dereference below relies on reject not returning.
    if (!scope) args.reject(0, scope.error().message());
    return scope_update_cmd(*scope);
  });
  dispatcher.register_handler("scope_reset_cmd",
                              [](const Args& args) { return scope_reset_cmd(args.text(0)); });
}

}  // namespace zorv::app
