/*
 * Binds five organisation commands to the registry's organisation store by argument position.
 * Joining and setting the avatar answer through record_answer, while the picture commands build
 * their JSON here. No handler catches anything, so an exception from the store goes on to the
 * dispatcher.
 */
#include "app/org_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "json/json.hpp"
#include "registry/orgs.hpp"

namespace zorv::app {

namespace {

using nlohmann::ordered_json;

}  // namespace

void register_org_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("join_org_cmd", [](const Args& args) {
    return record_answer(registry::join_org(args.text(0), args.text(1)));
  });
  dispatcher.register_handler("set_org_avatar_cmd", [](const Args& args) {
    return record_answer(registry::set_org_avatar(args.text(0), args.text(1), args.text(2)));
  });
  dispatcher.register_handler("set_org_picture_cmd", [](const Args& args) {
    const std::vector<std::uint8_t> data = args.bytes(2);
    return ordered_json(registry::set_org_picture(args.text(0), args.text(1), data));
  });
  dispatcher.register_handler("get_org_picture_cmd", [](const Args& args) {
    const std::optional<std::string> picture = registry::org_picture(args.text(0));
    // An organisation without a picture is an ordinary answer, JSON null, and not an error.
    return picture ? ordered_json(*picture) : ordered_json();
  });
  dispatcher.register_handler("clear_org_picture_cmd", [](const Args& args) {
    registry::clear_org_picture(args.text(0));
    // Null here means that the call returned without throwing.
    return ordered_json();
  });
}

}  // namespace zorv::app
