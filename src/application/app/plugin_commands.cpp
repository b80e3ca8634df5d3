#include "app/plugin_commands.hpp"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "plugins/plugins.hpp"

namespace zorv::app {

void register_plugin_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("list_plugins_cmd", [](const Args&) {
    return record_answer(plugins::scan_plugins(plugins::plugins_folder()));
  });
  dispatcher.register_handler("read_plugin_skills_cmd", [](const Args& args) {
    auto skills = plugins::read_plugin_skills(std::filesystem::path(args.text(0)),
                                              plugins::plugins_folder());
    if (!skills) args.reject_with_text(std::move(skills.error()));
    return record_answer(*skills);
  });
}

}  // namespace zorv::app
