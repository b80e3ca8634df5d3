#include "app/adapter_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::app {

void register_adapter_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("fs_list_mounts",
                              [](const Args&) { return record_answer(workspace::load_fs_mounts()); });
}

}  // namespace zorv::app
