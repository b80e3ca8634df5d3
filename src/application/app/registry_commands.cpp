#include "app/registry_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "json/json.hpp"
#include "registry/orgs.hpp"
#include "registry/project_list_text.hpp"
#include "registry/projects.hpp"

namespace zorv::app {

namespace {

using nlohmann::ordered_json;

}  // namespace

void register_registry_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler(
      "create_org", [](const Args& args) { return record_answer(registry::create_org(args.text(0))); });
  dispatcher.register_handler("delete_org", [](const Args& args) {
    registry::delete_org(args.text(0));
    return ordered_json();
  });
  // The lists run to megabytes at a studio's scale: their record text is the answer as it is.
  dispatcher.register_handler(
      "list_orgs", [](const Args&) { return record_text_answer(registry::list_orgs()); });
  dispatcher.register_handler("list_projects", [](const Args& args) {
    const std::optional<std::string> org = args.opt_text(0);
    return Answer::json_text(registry::list_projects_text(
        org ? std::optional<std::string_view>(*org) : std::nullopt));
  });
  dispatcher.register_handler("rename_org", [](const Args& args) {
    registry::rename_org(args.text(0), args.text(1));
    return ordered_json();
  });
}

}  // namespace zorv::app
