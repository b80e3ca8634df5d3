/*
 * Connects the commands for the Looks graph, the workflow runs, the templates and the recommended
 * workflow to their stores. Run and template handlers open an account write for the project named
 * by argument 0 and hold it in a local until the answer is built. Loading the graph and looking up
 * the recommended workflow take no guard. Appending a run also hands the store a callback that
 * emits events to the application.
 */
#include "app/looks_workflow_commands.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "looks_graph/looks_graph.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workflows/workflow_runs.hpp"
#include "workflows/workflow_templates.hpp"

namespace zorv::app {

namespace {

// The path when anything exists there; every failure answers null.
nlohmann::ordered_json recommended_workflow() {
  try {
    const std::filesystem::path file = fsutil::data_root() / "workflows" / "z-image-turbo.json";
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link at this path still counts as
    // present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return nullptr;
    // A POSIX path may hold any bytes, while nlohmann throws when it dumps a string that is not
    // valid UTF-8.
    return text::from_utf8_lossy(file.string());
  } catch (...) {
    return nullptr;
  }
}

// The generation is read at the call, not sent by the client. Keep the result in a named local: a
// discarded temporary would end the write before the store call.
AccountWrite project_guard(const Args& args) {
  return opened(begin_active_project_command_at(args.text(0), account_boundary::generation()));
}

// Without an application handle the event is dropped and the caller is not told.
void emit_to_windows(std::string_view event, const nlohmann::ordered_json& payload) {
  if (auto app = orchestrator::run_signals::app_handle()) app->emit(event, payload);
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
    looks_graph::save(args.text(0), args.json_as_sent(1));
    return Answer(nullptr);
  });

  dispatcher.register_reader("WorkflowRun",
                             [](const nlohmann::json& value) -> std::optional<std::string> {
                               auto run = workflows::run_from_json(value);
                               if (!run) return std::string(run.error().what());
                               return std::nullopt;
                             });

  dispatcher.register_handler("list_workflow_runs_cmd", [](const Args& args) {
    auto guard = project_guard(args);
    // Starting from an explicit array makes an empty history answer [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const workflows::WorkflowRun& run :
         workflows::list_runs(args.text(0), args.opt_unsigned_int(1)))
      out.push_back(workflows::to_json(run));
    return Answer(std::move(out));
  });

  dispatcher.register_handler("append_workflow_run_cmd", [](const Args& args) {
    // Parsed before the guard is opened, so a run that does not read is rejected without an
    // account write.
    auto run = workflows::run_from_json(args.json(1));
    if (!run) args.reject(1, run.error().what());
    auto guard = project_guard(args);
    workflows::append_run(args.text(0), std::move(*run), emit_to_windows);
    return Answer(nullptr);
  });

  dispatcher.register_handler("list_workflow_templates_cmd", [](const Args& args) {
    auto guard = project_guard(args);
    return Answer::json_text(zorv::json::to_compact(workflows::list_templates(args.text(0))));
  });

  dispatcher.register_handler("save_workflow_template_cmd", [](const Args& args) {
    auto guard = project_guard(args);
    const auto description = args.opt_text(2);
    const auto category = args.opt_text(3);
    return Answer::json_text(zorv::json::to_compact(workflows::save_template(
        args.text(0), args.text(1), view(description), view(category), args.texts(4))));
  });

  dispatcher.register_handler("delete_workflow_template_cmd", [](const Args& args) {
    auto guard = project_guard(args);
    workflows::delete_template(args.text(0), args.text(1));
    return Answer(nullptr);
  });

  dispatcher.register_handler("recommended_workflow_cmd",
                              [](const Args&) { return Answer(recommended_workflow()); });
}

}  // namespace zorv::app
