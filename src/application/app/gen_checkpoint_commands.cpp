/*
 * Loads, saves and clears one checkpoint file in a project's folder. Each handler first opens an
 * account write for the project, then passes the file's path and the remaining arguments to the
 * store.
 */
#include "app/gen_checkpoint_commands.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "imagegen/gen_checkpoint.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

namespace {

namespace gen_checkpoint = imagegen::gen_checkpoint;

// The caller passes the position of the optional generation, which follows the command's other
// arguments: 1 for load, 4 for save and 3 for clear.
AccountWrite guard(const Args& args, std::size_t generation_at) {
  const std::uint64_t generation =
      args.opt_unsigned_int(generation_at).value_or(account_boundary::generation());
  return opened(begin_active_project_command_at(args.text(0), generation));
}

std::filesystem::path checkpoint_file(const std::string& project_id) {
  return registry::project_dir_path(project_id) / gen_checkpoint::kFileName;
}

}  // namespace

void register_gen_checkpoint_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("gen_run_checkpoint_load_cmd", [](const Args& args) {
    // The write is never read, but it needs a name: an unnamed result would be destroyed at once,
    // before the file is touched.
    auto write = guard(args, 1);
    std::optional<nlohmann::ordered_json> stored =
        gen_checkpoint::load(checkpoint_file(args.text(0)));
    // With no stored checkpoint the answer is null.
    return Answer(stored ? std::move(*stored) : nlohmann::ordered_json());
  });

  dispatcher.register_handler("gen_run_checkpoint_save_cmd", [](const Args& args) {
    auto write = guard(args, 4);
    const std::optional<std::string> run = args.opt_text(2);
    const std::optional<std::string> quote = args.opt_text(3);
    return Answer(gen_checkpoint::save(checkpoint_file(args.text(0)), args.json_as_sent(1),
                                       view(run), view(quote)));
  });

  dispatcher.register_handler("gen_run_checkpoint_clear_cmd", [](const Args& args) {
    auto write = guard(args, 3);
    // The quote is at index 2 here but at 3 in the save command.
    const std::optional<std::string> quote = args.opt_text(2);
    return Answer(gen_checkpoint::clear(checkpoint_file(args.text(0)), args.text(1), view(quote)));
  });
}

}  // namespace zorv::app
