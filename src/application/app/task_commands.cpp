/*
 * Binds the task commands to the task store. A handler reads its arguments by position, builds a
 * TaskOrigin from the last two, makes one store call and answers with the result as JSON. No
 * account write or lock is taken here, because the origin travels into the store call. The
 * handlers share nothing but that store, so their order of registration does not matter.
 */
#include "app/agent_store_commands.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/internal/agent_store_support.hpp"
#include "tasks/task_records.hpp"
#include "tasks/task_store.hpp"
#include "types/action_undo_spec.hpp"

namespace zorv::app {

namespace {

using tasks::task_store::TaskOrigin;

// The task store runs its own guard: the commands pass the front end's values unchanged.
TaskOrigin task_origin_at(const Args& args, std::size_t generation_index) {
  // The origin takes two neighbouring slots, the generation and then the optional organisation:
  // index 4 reads slots 4 and 5. A new argument placed before them must move the index passed in.
  return TaskOrigin{args.unsigned_int(generation_index), args.opt_text(generation_index + 1)};
}

}  // namespace

void register_task_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<types::ActionUndoSpec>("ActionUndoSpec");

  dispatcher.register_handler("tasks_list_cmd", [](const Args& args) {
    // Starting from an array makes a project without tasks answer [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const tasks::TaskRecord& task :
         tasks::task_store::store()->load_tasks(args.text(0), task_origin_at(args, 1)))
      out.push_back(agent_store::answer(task));
    return out;
  });

  dispatcher.register_handler("task_create_cmd", [](const Args& args) {
    return agent_store::answer(tasks::task_store::store()->create_task(
        args.text(0), args.text(1), args.opt_text(2), args.opt_text(3), task_origin_at(args, 4)));
  });

  dispatcher.register_handler("task_advance_cmd", [](const Args& args) {
    return agent_store::answer(tasks::task_store::store()->advance(args.text(0), args.text(1),
                                                                   task_origin_at(args, 2)));
  });

  // Slot 5 is optional but keeps its place: without an undo spec the origin is still read from
  // slots 6 and 7.
  dispatcher.register_handler("task_complete_step_cmd", [](const Args& args) {
    std::optional<types::ActionUndoSpec> undo_spec;
    // An absent spec reaches the store as none; a present one must first be read as an
    // ActionUndoSpec.
    if (args.has(5)) undo_spec = agent_store::record_arg<types::ActionUndoSpec>(args, 5);
    return agent_store::answer(tasks::task_store::store()->complete_step(
        args.text(0), args.text(1), args.text(2), args.boolean(3), args.text(4), undo_spec,
        task_origin_at(args, 6)));
  });

  dispatcher.register_handler("task_interrupt_cmd", [](const Args& args) {
    return agent_store::answer(tasks::task_store::store()->interrupt_task(
        args.text(0), args.text(1), task_origin_at(args, 2)));
  });

  dispatcher.register_handler("task_cancel_cmd", [](const Args& args) {
    return agent_store::answer(tasks::task_store::store()->request_cancel(
        args.text(0), args.text(1), task_origin_at(args, 2)));
  });

  dispatcher.register_handler("task_delete_cmd", [](const Args& args) {
    tasks::task_store::store()->delete_task(args.text(0), args.text(1), task_origin_at(args, 2));
    // A deleted task leaves no record to return, so success answers null.
    return nlohmann::ordered_json(nullptr);
  });

  dispatcher.register_handler("task_execution_keys_for_source_cmd", [](const Args& args) {
    return agent_store::answer(tasks::task_store::store()->execution_keys_for_source(
        args.text(0), args.text(1), args.opt_text(2), task_origin_at(args, 3)));
  });
}

}  // namespace zorv::app
