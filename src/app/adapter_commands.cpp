/*
 * Binds the mount commands to their functions, taking the path of failure from returned error
 * values to thrown exceptions.
 */
#include "app/adapter_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "first_party_fs/mounts.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::app {

void register_adapter_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("fs_list_mounts",
                              [](const Args&) { return record_answer(workspace::load_fs_mounts()); });
  dispatcher.register_handler("fs_add_mount", [](const Args& args) {
    auto added = first_party_fs::add_mount(args.text(0));
    // Thrown because the handler's return value carries only the success answer; past this line
    // the result holds a mount.
    if (!added) throw std::move(added.error());
    return record_answer(*added);
  });
  // The declared return type makes the bare result convert to JSON.
  dispatcher.register_handler("fs_remove_mount", [](const Args& args) -> nlohmann::ordered_json {
    auto removed = first_party_fs::remove_mount(args.text(0));
    if (!removed) throw std::move(removed.error());
    return *removed;
  });
}

}  // namespace zorv::app
