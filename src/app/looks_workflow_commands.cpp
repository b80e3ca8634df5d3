#include "app/looks_workflow_commands.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "core/text.hpp"
#include "looks_graph/looks_graph.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::app {

namespace {

// The path when anything exists there; every failure answers null.
nlohmann::ordered_json recommended_workflow() {
  try {
    const std::filesystem::path file = fsutil::data_root() / "workflows" / "z-image-turbo.json";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return nullptr;
    return text::from_utf8_lossy(file.string());
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void register_looks_workflow_commands(Dispatcher& dispatcher) {
  // Reads stay unguarded and create nothing.
  dispatcher.register_handler("looks_graph_load_cmd", [](const Args& args) {
    return Answer(looks_graph::load(args.text(0)));
  });

  // Guarded at the current generation: a save during an account change, into another
  // organisation's project or for an id that names no project writes nothing.
  dispatcher.register_handler("looks_graph_save_cmd", [](const Args& args) {
    auto guard =
        opened(begin_active_project_command_at(args.text(0), account_boundary::generation()));
    looks_graph::save(args.text(0), args.json(1));
    return Answer(nullptr);
  });

  dispatcher.register_handler("recommended_workflow_cmd",
                              [](const Args&) { return Answer(recommended_workflow()); });
}

}  // namespace zorv::app
