/*
 * Connects the workspace command names to the functions in workspace/commands.hpp. Each handler
 * only unpacks its arguments by position and returns what the function returns, so the order of
 * the indexes here must agree with the parameter order the dispatcher uses for that command.
 */
#include "app/workspace_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "workspace/commands.hpp"

namespace zorv::app {

void register_workspace_commands(Dispatcher& dispatcher) {
  using namespace zorv::workspace;
  dispatcher.register_handler("list_workspaces", [](const Args&) { return list_workspaces_cmd(); });
  dispatcher.register_handler(
      "create_workspace", [](const Args& a) { return create_workspace_cmd(a.text(0), a.text(1)); });
  dispatcher.register_handler("delete_workspace",
                              [](const Args& a) { return delete_workspace_cmd(a.text(0)); });
  dispatcher.register_handler("update_brief",
                              [](const Args& a) { return update_brief_cmd(a.text(0), a.text(1)); });
  dispatcher.register_handler("get_chat_images_dir_cmd",
                              [](const Args& a) { return get_chat_images_dir_cmd(a.text(0)); });
  // The second argument may be left out, so it is passed on as an optional rather than given a
  // default here.
  dispatcher.register_handler("get_thumbnail_cmd", [](const Args& a) {
    return get_thumbnail_cmd(a.text(0), a.opt_unsigned_int(1));
  });
  dispatcher.register_handler("read_image_base64",
                              [](const Args& a) { return read_image_base64_cmd(a.text(0)); });
}

}  // namespace zorv::app
