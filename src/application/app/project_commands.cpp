#include "app/project_commands.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "json/json.hpp"
#include "registry/cover.hpp"
#include "registry/projects.hpp"

namespace zorv::app {

namespace {

using nlohmann::ordered_json;

}  // namespace

void register_project_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("create_project", [](const Args& args) {
    const std::string& title = args.text(0);
    const std::optional<std::string> org = args.opt_text(1);
    return record_answer(registry::create_project_inner(title, view(org), false));
  });
  dispatcher.register_handler("update_project", [](const Args& args) {
    const std::string& id = args.text(0);
    const nlohmann::json& patch = args.json(1);
    const std::optional<std::string> expected_org = args.opt_text(3);
    const AccountWrite write =
        opened(begin_project_origin_command_at(id, args.unsigned_int(2), view(expected_org)));
    return record_answer(registry::update_project(id, patch));
  });
  dispatcher.register_handler("get_project_dir_cmd", [](const Args& args) {
    return ordered_json(registry::project_dir_str(args.text(0)));
  });
  dispatcher.register_handler("set_project_cover", [](const Args& args) {
    const std::string& id = args.text(0);
    const std::vector<std::uint8_t> data = args.bytes(2);
    const AccountWrite write =
        opened(begin_active_project_command_at(id, account_boundary::generation()));
    return ordered_json(registry::set_project_cover(id, args.text(1), data));
  });
}

}  // namespace zorv::app
